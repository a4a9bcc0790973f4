/*
 * Writes step timings to the log behind one process-wide switch, which setEnabled() sets or the
 * first enabled() call reads from the environment. A StartTrace starts its clock when built, and
 * mark() logs the time since then and since the mark before; traceTool() logs a duration its
 * caller measured.
 */
#include "StartTrace.h"

#include "platform/SystemLog.h"

#include <QStringList>
#include <atomic>

namespace tovi::tunneld {

namespace {

std::atomic<int> &state() {
    // -1: not read from the environment yet.
    static std::atomic<int> s{-1};
    return s;
}

void write(const QString &text) { SystemLog::shared().write(QStringLiteral("app"), LogType::Info, text); }

} // namespace

bool StartTrace::enabled() {
    int s = state().load(std::memory_order_relaxed);
    if (s < 0) {
        // Unset or non-numeric text reads as 0, so tracing stays off.
        s = qEnvironmentVariableIntValue("TOVI_TUNNELD_TRACE") != 0 ? 1 : 0;
        state().store(s, std::memory_order_relaxed);
    }
    return s == 1;
}

void StartTrace::setEnabled(bool on) { state().store(on ? 1 : 0, std::memory_order_relaxed); }

StartTrace::StartTrace(QString label) : m_label(std::move(label)) {
    // Built while tracing is off, the timer stays invalid and mark() stays silent even if tracing
    // is switched on later.
    if (enabled())
        m_timer.start();
}

void StartTrace::mark(const QString &step) {
    if (!enabled() || !m_timer.isValid())
        return;
    const qint64 now = m_timer.nsecsElapsed();
    write(QStringLiteral("trace %1: %2 ms (+%3 ms) %4")
              .arg(m_label)
              .arg(double(now) / 1e6, 0, 'f', 2)
              .arg(double(now - m_last) / 1e6, 0, 'f', 2)
              .arg(step));
    m_last = now;
}

void traceTool(const QString &program, const QStringList &args, qint64 nsecs) {
    if (!StartTrace::enabled())
        return;
    write(QStringLiteral("trace tool: %1 ms %2 %3")
              .arg(double(nsecs) / 1e6, 0, 'f', 2)
              .arg(program, args.mid(0, 4).join(QLatin1Char(' '))));
}

} // namespace tovi::tunneld
