#include "nodes/HostedMember.h"

#include "nodes/HostedWGConfig.h"

namespace tovi {

bool HostedMemberEligibility::admit(const QUuid &id, const std::optional<QString> &registeredKey,
                                    const std::optional<QString> &deviceKey) {
    if (!registeredKey || !deviceKey || registeredKey->isEmpty() || *registeredKey != *deviceKey)
        return true;
    admittedKeys.insert(id, *registeredKey);
    return false;
}

bool HostedMemberEligibility::isAdmitted(const QUuid &id, const std::optional<QString> &key) const {
    const auto it = admittedKeys.constFind(id);
    return key && it != admittedKeys.cend() && !it->isEmpty() && *it == *key;
}

bool HostedLegacyRouteTracker::needsRouteRestart(const std::optional<QString> &config) const {
    if (migrated)
        return false;
    if (restartPending)
        return true;
    // The same line test as the configuration grammar's: any AllowedIPs line
    // that lists "0.0.0.0/0" without "::/0" decides, in whatever section.
    return config && hasIPv4OnlyDefaultRoute(*config);
}

} // namespace tovi
