/*
 * Logs a warning when the highest memory use seen so far has risen by at least growthStep. start()
 * takes a baseline through sample() and arms the timer only if that worked; the timer then repeats
 * sample(). The baseline in m_recordedPeak moves only when a line is logged, so slow growth adds
 * up over many samples.
 */
#include "storage/MemoryWatermark.h"

#include "base/Shared.h"
#include "storage/AppLogger.h"

#include <algorithm>

namespace tovi {

namespace {
quint64 mib(quint64 bytes) { return bytes / (1024 * 1024); }
} // namespace

MemoryWatermark &MemoryWatermark::shared() {
    return SharedInstances::get<MemoryWatermark>([] { return std::make_unique<MemoryWatermark>(); });
}

MemoryWatermark::MemoryWatermark() = default;

void MemoryWatermark::start(std::function<QString()> context) {
    if (m_timer.isActive() || m_recordedPeak)
        return;
    // m_context is called without a check, so an empty callable must not replace the default.
    if (context)
        m_context = std::move(context);
    m_startedAt = uptime();
    if (!sample())
        return; // stays idle for the rest of the process
    m_timer = Clock::shared().every(interval, [this] { sample(); }, this);
}

bool MemoryWatermark::sample() {
    const MemoryReadResult result = read();
    if (const auto *failure = std::get_if<MemoryReadFailure>(&result)) {
        if (!m_failureLogged) {
            m_failureLogged = true;
            AppLogger::error(QStringLiteral("[MemoryWatermark] Footprint unavailable: ") + failure->text());
        }
        return false;
    }
    const MemoryReading &reading = std::get<MemoryReading>(result);
    const quint64 peak = std::max(reading.peak, reading.footprint);
    if (!m_recordedPeak) {
        m_recordedPeak = peak;
        return true;
    }
    // The first test keeps the unsigned subtraction from wrapping. From a baseline of 300 MiB, 500
    // MiB logs nothing, while 556 MiB logs and becomes the new baseline.
    if (peak >= *m_recordedPeak && peak - *m_recordedPeak >= growthStep) {
        const qint64 seconds = qint64(uptime() - m_startedAt);
        AppLogger::warning(QStringLiteral("[MemoryWatermark] Lifetime peak footprint grew: current=%1MB peak=%2MB "
                                          "previousPeak=%3MB %4 uptime=%5s")
                               .arg(mib(reading.footprint))
                               .arg(mib(peak))
                               .arg(mib(*m_recordedPeak))
                               .arg(m_context())
                               .arg(seconds));
        m_recordedPeak = peak;
    }
    return true;
}

} // namespace tovi
