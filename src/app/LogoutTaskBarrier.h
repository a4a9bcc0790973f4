#pragma once

#include <QObject>
#include <functional>
#include <qcoro/qcorotask.h>

namespace tovi {

// Holds the one logout clean-up that may run. While it runs, login is
// refused, a second logout does nothing and termination waits.
class LogoutTaskBarrier : public QObject {
    Q_OBJECT
public:
    using Operation = std::function<QCoro::Task<void>()>;

    // Starts `operation` unless one is running; true when started.
    bool run(Operation operation);
    bool isRunning() const { return m_running; }
    // Returns when no operation runs (at once when idle).
    QCoro::Task<void> waitUntilIdle();

Q_SIGNALS:
    void idle();

private:
    QCoro::Task<void> execute(Operation operation);
    bool m_running = false;
};

} // namespace tovi
