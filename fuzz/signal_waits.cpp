// Timed signal waits under every order of signal, time-out and event loop:
// a wait ends once, by a signal emitted while it waited or by its own
// time-out, and a delivery still queued when the time-out won reaches
// nothing, neither freed memory nor the waiter's next wait.
#include "base/SignalWait.h"

#include <QCoreApplication>
#include <QObject>
#include <cstdlib>
#include <list>
#include <memory>
#include <qcoro/qcorotask.h>
#include <vector>

using namespace tovi;

namespace {

// Fires a time-out only when told to, and runs no events meanwhile: the
// moment a real clock reaches when the event loop was held up.
class HeldClock : public Clock {
public:
    QDateTime now() const override { return {}; }
    double monotonicSeconds() const override { return 0; }
    bool fireOldest() {
        if (m_armed.empty())
            return false;
        const std::shared_ptr<detail::TimerState> state = m_armed.front();
        m_armed.pop_front();
        state->disarm = nullptr;
        fire(state);
        return true;
    }

protected:
    void arm(const std::shared_ptr<detail::TimerState> &state, double) override {
        m_armed.push_back(state);
        std::weak_ptr<detail::TimerState> weak = state;
        state->disarm = [this, weak] { m_armed.remove(weak.lock()); };
    }

private:
    std::list<std::shared_ptr<detail::TimerState>> m_armed;
};

struct World {
    HeldClock clock;
    std::unique_ptr<QObject> sender = std::make_unique<QObject>();
    int emitted = 0;
    int fired = 0;
    bool stopping = false;
};

struct Waiter {
    int waits = 0;
    bool done = false;
};

QCoro::Task<void> waitInTurn(World &world, Waiter &me) {
    while (!world.stopping) {
        const int emittedBefore = world.emitted;
        const int firedBefore = world.fired;
        const bool arrived = co_await waitForSignal(world.sender.get(), &QObject::objectNameChanged, 1, world.clock);
        ++me.waits;
        // Only what came after the wait began may end it: a delivery meant for
        // the wait before would show here.
        if (arrived ? world.emitted == emittedBefore : world.fired == firedBefore)
            std::abort();
    }
    me.done = true;
}

// Counted first: the time-out ends its wait at once.
bool fireOne(World &world) {
    ++world.fired;
    if (world.clock.fireOldest())
        return true;
    --world.fired;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    World world;
    std::vector<Waiter> waiters(data[0] % 3 + 1);
    std::vector<QCoro::Task<void>> tasks;
    for (Waiter &w : waiters)
        tasks.push_back(waitInTurn(world, w));
    // A few hundred steps show every order; longer inputs add nothing.
    for (size_t i = 1; i < std::min<size_t>(size, 512); ++i) {
        switch (data[i] % 4) {
        case 0:
            // Counted first: the emission may end a wait at once.
            world.sender->setObjectName(QString::number(++world.emitted));
            break;
        case 1: fireOne(world); break;
        case 2: QCoreApplication::processEvents(); break;
        case 3:
            // A sender gone while waited for: its waits end at their time-outs.
            world.sender = std::make_unique<QObject>();
            break;
        }
    }
    // Every wait ends, and so every waiter.
    world.stopping = true;
    QCoreApplication::processEvents();
    while (fireOne(world)) {
    }
    QCoreApplication::processEvents();
    for (const Waiter &w : waiters)
        if (!w.done)
            std::abort();
    return 0;
}
