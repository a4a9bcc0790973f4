#pragma once

#include "nodes/ToviRequestScope.h"
#include "storage/VPNProfile.h"

#include <QHash>
#include <QString>
#include <QUuid>
#include <exception>
#include <optional>

namespace tovi {

// Which hosted members the shared tunnel took in, each under the device
// public key (Base64) its configuration was built with. A member counts only
// while that key is still the device's key.
struct HostedMemberEligibility {
    QHash<QUuid, QString> admittedKeys;

    // Admits the member when the key it registered with is the device's key
    // now (exact text, not empty). True when it must register again; the map
    // then stays as it was.
    bool admit(const QUuid &id, const std::optional<QString> &registeredKey, const std::optional<QString> &deviceKey);
    void remove(const QUuid &id) { admittedKeys.remove(id); }
    // Admitted under `key`, which is present and not empty.
    bool isAdmitted(const QUuid &id, const std::optional<QString> &key) const;

    bool operator==(const HostedMemberEligibility &) const = default;
};

// A hosted member profile bound to the registration it joins with: the
// device key the node registered and, when it joins from a stored
// registration, that registration's scope and configuration text.
struct HostedKeyBoundProfile {
    VPNProfile profile;
    QString clientPk;
    std::optional<ToviRequestScope> storedScope;
    std::optional<QString> storedConf; // holds key material: never logged
};

// A peer registration's answer as the member connect reads it, with the
// device key it registered.
struct HostedPeerReply {
    QString conf; // holds key material: never logged
    bool synced = false;
    QString clientPk;
};

// The device key changed between a member's registration and the write of
// the shared configuration: the member registers once more.
class HostedKeyRebindNeeded : public std::exception {
public:
    const char *what() const noexcept override { return "hosted device key changed; registering again"; }
};

// Whether a stored shared configuration still routes the IPv4 default route
// without the IPv6 one, and so needs a restart to pick up "::/0".
struct HostedLegacyRouteTracker {
    bool restartPending = false;
    bool migrated = false;

    bool needsRouteRestart(const std::optional<QString> &config) const;

    bool operator==(const HostedLegacyRouteTracker &) const = default;
};

} // namespace tovi
