#pragma once

#include "companion/MsgValue.h"
#include "companion/QVAppAuthRequest.h"

#include <QSet>
#include <optional>
#include <utility>

namespace tovi {

// The companion's approval of a pairing, accepted only when it is complete
// and grants exactly the permissions that were asked for.
struct QVAppAuthResult {
    QString appId;
    QString veskId;
    QString nickname;
    QSet<QString> capabilities;

    bool operator==(const QVAppAuthResult &) const = default;

    // Pure; logs nothing. None means the authorization failed.
    static std::optional<QVAppAuthResult> parse(const MsgValue::Map &payload, const QVPairingSelection &selection);
};

// (vault id, app id) of a stored pairing that can be restored at launch: an
// app connection with both ids present and non-empty.
std::optional<std::pair<QString, QString>> pairedAppIdentity(const std::optional<QString> &veskId,
                                                             const std::optional<QString> &appId,
                                                             bool isAppConnection);

} // namespace tovi
