#pragma once

#include <QString>
#include <exception>

namespace tovi {

// An error with a domain and a numeric code, the shape that failure log lines
// describe (errDesc) and that tunnel disconnect errors carry. Error enums of
// the subsystems derive from it and give their own type name.
class Error : public std::exception {
public:
    Error(QString domain, qint64 code, QString message = {}, QString typeName = QStringLiteral("Error"));
    const QString &domain() const { return m_domain; }
    qint64 code() const { return m_code; }
    const QString &message() const { return m_message; }
    const QString &typeName() const { return m_typeName; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_domain;
    qint64 m_code;
    QString m_message;
    QString m_typeName;
    QByteArray m_what;
};

// The readable name of an error's dynamic type.
QString errorTypeName(const std::exception &e);

} // namespace tovi
