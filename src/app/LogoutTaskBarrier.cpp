#include "app/LogoutTaskBarrier.h"

#include <QPointer>
#include <qcoro/qcorosignal.h>

namespace tovi {

bool LogoutTaskBarrier::run(Operation operation) {
    if (m_running)
        return false;
    // Marked before the operation starts, so it sees the barrier as running
    // even when it does not suspend.
    m_running = true;
    QCoro::connect(execute(std::move(operation)), this, [] {});
    return true;
}

QCoro::Task<void> LogoutTaskBarrier::execute(Operation operation) {
    QPointer<LogoutTaskBarrier> self(this);
    try {
        co_await operation();
    } catch (...) {
        // The clean-up reports its own failures; the barrier must still open.
    }
    if (!self)
        co_return;
    m_running = false;
    Q_EMIT idle();
}

QCoro::Task<void> LogoutTaskBarrier::waitUntilIdle() {
    if (!m_running)
        co_return;
    co_await qCoro(this, &LogoutTaskBarrier::idle);
}

} // namespace tovi
