/*
 * Lists the stored VPN configurations and removes them all while the gate refuses writes.
 * removeAll freezes the gate, waits for running saves, then makes a removal pass and, if needed,
 * one more. Single failures are logged and do not stop the run; the result rests on what a fresh
 * load still finds.
 */
#include "vpn/NEPreferenceStore.h"

#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "vpn/NEPreferenceGate.h"

#include <QPointer>

namespace tovi {

namespace {

QString describe(std::exception_ptr error) {
    try {
        // Rethrowing is the way to reach the object behind an exception_ptr; anything not derived
        // from std::exception gets the fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errDesc(e);
    } catch (...) {
        return QStringLiteral("type=unknown, domain=unknown, code=0");
    }
}

// Loads the list, logging a failure; nullopt when it failed.
QCoro::Task<std::optional<QList<std::shared_ptr<NEStoredPreference>>>> loadForCleanup(NEPreferenceStore &store) {
    std::exception_ptr error;
    try {
        co_return co_await store.loadAll();
    } catch (...) {
        error = std::current_exception();
    }
    AppLogger::error(QStringLiteral("Failed to load VPN configurations for cleanup: ") + describe(error));
    co_return std::nullopt;
}

// The list is taken by reference, so the caller must keep it alive until this task ends;
// removalPass does so by awaiting it.
QCoro::Task<void> removeEach(const QList<std::shared_ptr<NEStoredPreference>> &items) {
    for (const std::shared_ptr<NEStoredPreference> &item : items) {
        std::exception_ptr error;
        try {
            co_await item->removeFromPreferences();
        } catch (...) {
            error = std::current_exception();
        }
        // A failed removal is logged and the loop moves on to the next item.
        if (error)
            AppLogger::error(QStringLiteral("Failed to remove VPN configuration: ") + describe(error));
    }
}

// One pass: load, remove each, load again. Nothing left → true.
QCoro::Task<bool> removalPass(NEPreferenceStore &store) {
    auto items = co_await loadForCleanup(store);
    // A failed load is not an empty list: what remains is unknown, so the pass does not succeed.
    if (!items)
        co_return false;
    co_await removeEach(*items);
    auto left = co_await loadForCleanup(store);
    // If one of three removals fails, the second load finds one item and the pass returns false; a
    // failed second load gives false too.
    co_return left && left->isEmpty();
}

// Lifts the freeze when the run ends, however it ends.
struct FreezeHold {
    QPointer<NEPreferenceGate> gate;
    explicit FreezeHold(NEPreferenceGate *g) : gate(g) { gate->isFrozen = true; }
    ~FreezeHold() {
        if (gate)
            gate->isFrozen = false;
    }
    // A copy's destructor would lift the freeze while the run still needs it.
    FreezeHold(const FreezeHold &) = delete;
    FreezeHold &operator=(const FreezeHold &) = delete;
};

} // namespace

QCoro::Task<QList<std::shared_ptr<NEStoredPreference>>> SystemNEPreferenceStore::loadAll() {
    const QList<std::shared_ptr<TunnelProviderManager>> managers = co_await VpnPreferences::shared().loadAll();
    QList<std::shared_ptr<NEStoredPreference>> out;
    out.reserve(managers.size());
    for (const std::shared_ptr<TunnelProviderManager> &m : managers)
        out.append(m);
    co_return out;
}

QCoro::Task<bool> SystemNEPreferenceStore::removeAll(NEPreferenceGate *gate, NEPreferenceStore *store) {
    NEPreferenceGate &g = gate ? *gate : NEPreferenceGate::shared();
    // Lives in the coroutine frame, so the store pointer stays valid across every suspension
    // below.
    std::unique_ptr<NEPreferenceStore> ownStore;
    if (!store) {
        ownStore = std::make_unique<SystemNEPreferenceStore>();
        store = ownStore.get();
    }
    // Frozen before waiting; otherwise a new save could start after the wait and bring back a
    // removed configuration.
    FreezeHold hold(&g);
    try {
        co_await g.waitUntilIdle();
        if (co_await removalPass(*store))
            co_return true;
        AppLogger::error(QStringLiteral("NE preferences remained after logout cleanup; retrying once"));
        if (hold.gate)
            co_await hold.gate->waitUntilIdle();
        co_return co_await removalPass(*store);
    } catch (...) {
        // Nothing above throws by design; a logout must still go on.
        co_return false;
    }
}

} // namespace tovi
