#pragma once
// A per-step trace of bringing a tunnel up, for finding where start time
// goes: each step is logged with the milliseconds since the trace began and
// since the step before, on the monotonic clock. Off unless the daemon runs
// with TOVI_TUNNELD_TRACE=1; when off it costs one branch per step.
#include <QElapsedTimer>
#include <QString>

namespace tovi::tunneld {

class StartTrace {
public:
    static bool enabled();
    // Tests and benchmarks turn it on without the environment.
    static void setEnabled(bool on);

    explicit StartTrace(QString label);
    // Logs `step` if tracing is on.
    void mark(const QString &step);

private:
    QString m_label;
    QElapsedTimer m_timer;
    qint64 m_last = 0;
};

// Logs how long one tool run took, if tracing is on.
void traceTool(const QString &program, const QStringList &args, qint64 nsecs);

} // namespace tovi::tunneld
