/*
 * Builds the text that Error::what() returns and finds a readable type name for an exception.
 */
#include "base/Error.h"

#include "base/Cancellation.h"

#include <cxxabi.h>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tovi {

Error::Error(QString domain, qint64 code, QString message, QString typeName)
    : m_domain(std::move(domain)), m_code(code), m_message(std::move(message)), m_typeName(std::move(typeName)) {
    // what() hands out a pointer into m_what, so the bytes must live in the object. With no
    // message, domain "net" and code 5 give "net 5".
    m_what = (m_message.isEmpty() ? m_domain + " " + QString::number(m_code) : m_message).toUtf8();
}

QString errorTypeName(const std::exception &e) {
    if (auto *err = dynamic_cast<const Error *>(&e))
        return err->typeName();
    const char *mangled = typeid(e).name();
    int status = 0;
    // The demangler allocates with malloc, hence std::free; if it fails, the mangled name is used.
    std::unique_ptr<char, void (*)(void *)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    QString name = status == 0 && demangled ? QString::fromUtf8(demangled.get()) : QString::fromUtf8(mangled);
    // Our own namespace adds nothing to a log line.
    if (name.startsWith("tovi::"))
        name = name.mid(6);
    return name;
}

} // namespace tovi
