/*
 * Reads the kernel's status text for the current process and extracts resident and peak memory in
 * bytes. readProcessMemory() collects the whole text and passes it to parseProcStatus(), which
 * also works on any text given to it. Failures come back as values that text() can word for the
 * log.
 */
#include "platform/ProcessMemory.h"

#include <QList>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace tovi {

namespace {

constexpr auto kStatusPath = "/proc/self/status";

// "VmRSS:\t  12345 kB" → bytes.
std::optional<quint64> fieldBytes(const QByteArray &status, const QByteArray &name) {
    // The colon is part of the key so that a longer field name with the same beginning does not
    // match.
    const QByteArray key = name + ':';
    for (const QByteArray &line : status.split('\n')) {
        if (!line.startsWith(key))
            continue;
        // simplified() turns the tab and run of spaces into single separators, giving "12345" and
        // "kB". value() yields an empty array for a missing part, which fails the checks below.
        const QList<QByteArray> parts = line.mid(key.size()).simplified().split(' ');
        bool ok = false;
        const quint64 kib = parts.value(0).toULongLong(&ok);
        // The limit is 2^54 - 1, the largest count that can be multiplied by 1024 without
        // overflowing 64 bits.
        if (!ok || parts.value(1) != "kB" || kib > (~quint64(0) >> 10))
            return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

} // namespace

QString MemoryReadFailure::text() const {
    if (kind == Kind::kernel)
        return QStringLiteral("%1 read failed: errno=%2").arg(QLatin1String(kStatusPath)).arg(code);
    const QString what = field == QStringLiteral("VmHWM") ? QStringLiteral("lifetime peak") : QStringLiteral("footprint");
    return QStringLiteral("%1 has no readable %2; %3 missing").arg(QLatin1String(kStatusPath), field, what);
}

// Both fields are required. VmRSS is checked first, so it is the one named when both are missing.
MemoryReadResult parseProcStatus(const QByteArray &status) {
    const auto rss = fieldBytes(status, "VmRSS");
    if (!rss)
        return MemoryReadFailure::truncated(QStringLiteral("VmRSS"));
    const auto hwm = fieldBytes(status, "VmHWM");
    if (!hwm)
        return MemoryReadFailure::truncated(QStringLiteral("VmHWM"));
    return MemoryReading{*rss, *hwm};
}

MemoryReadResult readProcessMemory() {
    const int fd = ::open(kStatusPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return MemoryReadFailure::kernel(errno);
    QByteArray text;
    char buffer[4096];
    // Files in /proc report no useful size, so the text is read in pieces until read() returns 0.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first because close() may overwrite errno.
            const int code = errno;
            ::close(fd);
            return MemoryReadFailure::kernel(code);
        }
        if (n == 0)
            break;
        text.append(buffer, n);
    }
    ::close(fd);
    return parseProcStatus(text);
}

} // namespace tovi
