#pragma once

#include "base/Error.h"
#include "nodes/ToviAPI.h"
#include "storage/PrivateHTTPSession.h" // URLError

#include <QSet>
#include <QString>
#include <exception>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

namespace tovi {

// A registration's reply as the refresh flow reads it.
struct HostedRegisterOutcome {
    bool synced = false;
    QString conf; // holds key material: never logged
    QString clientPk;
    bool operator==(const HostedRegisterOutcome &) const = default;
};

// Node-service codes by which the service refuses the account, or this
// device at one node.
const QSet<QString> &hostedAccountRefusalCodes();
const QSet<QString> &hostedNodeRefusalCodes();

// What a registration failure means for the records and the refresh.
struct HostedRefreshFailure {
    enum class Kind { server, transport, keyInUseRefused, cancelled, other };
    enum class RejectionScope { account, node, retry, cancelled };

    Kind kind = Kind::other;
    // server: the service's error code and HTTP status, when it sent them,
    // and whether the code refuses the account.
    std::optional<QString> code;
    std::optional<qint64> status;
    bool accountLevel = false;
    // transport: the URL error's code.
    std::optional<URLError::Code> transportCode;

    static HostedRefreshFailure classify(const std::exception_ptr &error);
    RejectionScope rejectionScope() const;

    bool operator==(const HostedRefreshFailure &) const = default;
};

// The device key is used by another account and may not be rotated now.
Error keyInUseError();

// The "name" this device registers under: the host name, "Linux" without one.
QString hostedPeerDeviceName();

// The device public key to register (Base64), made from the vault's private
// key, which is created when the vault has none.
QString hostedRegistrationPublicKey();

// Registers this device's hosted key as a WireGuard peer of the node and
// returns the reply with the key that was registered (a rotated one when the
// service said the first was another account's and the shared tunnel let it
// change). Keeps the node's stored registration in step with the answer.
// Ends as cancelled after a logout, a new login, or once `isCurrentIntent`
// says no. Main thread.
using HostedPeerRegistrationResult = std::pair<ToviAPI::PeerAddResp, QString>;
QCoro::Task<HostedPeerRegistrationResult> registerPeer(qint64 nodeId, std::function<bool()> isCurrentIntent);

} // namespace tovi
