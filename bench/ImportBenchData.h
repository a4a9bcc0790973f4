#pragma once
// Profiles and set-up shared by the import benchmarks.
#include "base/Shared.h"
#include "platform/SystemLog.h"

#include <QByteArray>
#include <memory>

namespace bench {

// Log lines cost nothing, so the figures are the importer's own.
class NullSystemLog : public tovi::SystemLog {
public:
    bool isEnabled(const QString &, tovi::LogType) const override { return false; }
    void write(const QString &, tovi::LogType, const QString &) override {}
};

inline void installNullLog() {
    static const bool done = [] {
        tovi::SharedInstances::install<tovi::SystemLog>(std::make_unique<NullSystemLog>());
        return true;
    }();
    (void)done;
}

// A PEM-shaped certificate block of 12 full lines.
inline QByteArray certBlock(int i) {
    QByteArray b = "-----BEGIN CERTIFICATE-----\n";
    for (int line = 0; line < 12; ++line)
        b += QByteArray(64, char('A' + (i + line) % 26)) + '\n';
    return b + "-----END CERTIFICATE-----\n";
}

} // namespace bench
