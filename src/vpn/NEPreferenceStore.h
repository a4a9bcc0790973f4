#pragma once

#include "vpn/NEPreferenceItem.h"

#include <QList>
#include <memory>
#include <qcoro/qcorotask.h>

namespace tovi {

class NEPreferenceGate;

// A source of the app's saved VPN configurations, so that clean-ups can find
// them without going through the tunnel managers.
class NEPreferenceStore {
public:
    virtual ~NEPreferenceStore() = default;
    // Every configuration of this app and user; throws the store's Error.
    virtual QCoro::Task<QList<std::shared_ptr<NEStoredPreference>>> loadAll() = 0;
};

// The configurations kept by the tunnel service (VpnPreferences::shared()).
class SystemNEPreferenceStore : public NEPreferenceStore {
public:
    QCoro::Task<QList<std::shared_ptr<NEStoredPreference>>> loadAll() override;

    // Removes every configuration for a logout: freezes all writes for the
    // whole run, waits for saves in flight, removes, checks, and retries once.
    // True when none is left. Never throws; the freeze is lifted on every path.
    // Defaults: the shared gate and a SystemNEPreferenceStore.
    static QCoro::Task<bool> removeAll(NEPreferenceGate *gate = nullptr, NEPreferenceStore *store = nullptr);
};

} // namespace tovi
