#pragma once

#include <QByteArray>
#include <QString>
#include <variant>

namespace tovi {

// The process's physical memory use: resident set now and its lifetime peak.
struct MemoryReading {
    quint64 footprint = 0; // bytes
    quint64 peak = 0;      // bytes
    bool operator==(const MemoryReading &) const = default;
};

struct MemoryReadFailure {
    enum class Kind {
        kernel,    // the status file could not be read; `code` is errno
        truncated, // a field is missing; `field` names it
    };
    Kind kind = Kind::kernel;
    qint32 code = 0;
    QString field;

    static MemoryReadFailure kernel(qint32 errnoCode) { return {Kind::kernel, errnoCode, {}}; }
    static MemoryReadFailure truncated(QString missingField) { return {Kind::truncated, 0, std::move(missingField)}; }
    // Names what was read and what went wrong, for the log.
    QString text() const;
    bool operator==(const MemoryReadFailure &) const = default;
};

using MemoryReadResult = std::variant<MemoryReading, MemoryReadFailure>;

// VmRSS and VmHWM of /proc/self/status.
MemoryReadResult readProcessMemory();
// The same on the text of a status file.
MemoryReadResult parseProcStatus(const QByteArray &status);

} // namespace tovi
