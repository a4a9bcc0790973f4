#pragma once

#include "base/Clock.h"
#include "platform/ProcessMemory.h"

#include <QObject>
#include <functional>
#include <optional>

namespace tovi {

// A once-a-minute look at the process's resident memory that writes a
// warning whenever the lifetime peak has grown by 256 MiB or more since the
// last such line (or the first sample). Main thread only.
class MemoryWatermark : public QObject {
    Q_OBJECT
public:
    static constexpr double interval = 60.0;
    static constexpr quint64 growthStep = 256ull * 1024 * 1024;

    static MemoryWatermark &shared();
    MemoryWatermark();

    // Starts sampling, once per process: a later call, or a start whose first
    // sample fails, leaves it as it is. `context` adds a summary to the
    // growth line.
    void start(std::function<QString()> context);
    // One reading; true when it succeeded.
    bool sample();
    bool isRunning() const { return m_timer.isActive(); }

    std::function<MemoryReadResult()> read = &readProcessMemory;
    // Seconds on a clock that runs across suspend; only differences are used.
    std::function<double()> uptime = [] { return Clock::shared().monotonicSeconds(); };

private:
    std::function<QString()> m_context = [] { return QString(); };
    TimerHandle m_timer;
    double m_startedAt = 0;
    bool m_failureLogged = false;
    std::optional<quint64> m_recordedPeak;
};

} // namespace tovi
