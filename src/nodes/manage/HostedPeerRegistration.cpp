/*
 * Registers this device's public key as a peer of one node and brings the stored registration in
 * line with the answer. registerPeer hands local helpers to a HostedPeerRegistrationFlow: one
 * sends the key as a tracked registry operation, another replaces a refused key inside the shared
 * tunnel's queue. The session token and request scope are read before the flow runs; rotation
 * compares against the token, while saving a record or dropping all of them compares against the
 * scope. A failure is sorted into account, node, retry or cancelled, which decides what records go
 * before the same error is thrown on.
 */
#include "nodes/manage/HostedPeerRegistration.h"

#include "base/Cancellation.h"
#include "companion/CryptoMgr.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedPeerRegistrationFlow.h"
#include "nodes/manage/HostedPeerRegistry.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "nodes/manage/HostedStoredRegistration.h"
#include "platform/DeviceId.h"
#include "platform/UserDefaults.h"
#include "storage/AppLogger.h"
#include "vpn/WireGuardMgr.h"

#include <QCoreApplication>
#include <QSysInfo>
#include <memory>
#include <sodium.h>

namespace tovi {

namespace {

using PeerAddResp = ToviAPI::PeerAddResp;

const QString logTag = QStringLiteral("[HostedPeerRegistration] ");

// One addPeer as a tracked operation of the registry, so that a logout
// cancels it and drops its answer.
QCoro::Task<PeerAddResp> addPeerTracked(qint64 nodeId, QString key) {
    // Read once, before any wait, and passed along with the request, so the call is made for the
    // identity that was current when it began. Without an identity the call ends as cancelled and
    // nothing is sent.
    const std::optional<QString> vesk = CryptoMgr::shared().currVeskId;
    if (!vesk)
        throw CancellationError();
    ToviAPI::Body body;
    body.insert(QStringLiteral("device_id"), platformDeviceId());
    body.insert(QStringLiteral("name"), hostedPeerDeviceName());
    // An empty key is left out of the body altogether instead of being sent as an empty client_pk.
    if (!key.isEmpty())
        body.insert(QStringLiteral("client_pk"), key);
    // Captures by value, because the registry runs the operation in a task of its own that can
    // outlive this coroutine's caller.
    std::function<QCoro::Task<PeerAddResp>(CancellationToken)> op = [nodeId, body, vesk](CancellationToken token) {
        return ToviAPI::shared().addPeer(nodeId, body, vesk, std::move(token));
    };
    co_return co_await HostedPeerRegistry::shared().run<PeerAddResp>(std::move(op));
}

// Rethrows the stored exception to get at its type, so the pointer must not be null. Both the kind
// and the code have to match; any other exception is swallowed here and answered with false.
bool isKeyInUse(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const ToviAPI::ToviAPIError &e) {
        return e.kind() == ToviAPI::ToviAPIError::Kind::reqFailed && e.errorCode() == QStringLiteral("client_pk_in_use");
    } catch (...) {
    }
    return false;
}

enum class RotationCheck { free, busy, keyChanged };

RotationCheck rotationCheck(qint64 nodeId, const QString &refused) {
    const WireGuardMgr::HostedSharedUsage usage = WireGuardMgr::shared().hostedSharedUsage(nodeId);
    // Another registration may have rotated already: then its key is the one to register.
    if (hostedDevicePublicKey().value_or(QString()) != refused)
        return RotationCheck::keyChanged;
    // Rotation needs an idle shared tunnel and no other member: an idle tunnel with otherMembers
    // at 1 is still busy.
    return usage.sharedTunnelIdle && usage.otherMembers == 0 ? RotationCheck::free : RotationCheck::busy;
}

// The rotation itself, as one operation of the shared tunnel's queue: the
// tunnel may have changed while it waited, so everything is checked again.
QCoro::Task<void> rotateInQueue(qint64 nodeId, QString refused, std::optional<qint64> token,
                                std::function<bool()> isCurrentIntent, std::shared_ptr<bool> rotated) {
    // Holds only while the registry still gives the token the registration started with and the
    // caller still wants the result. A missing token never passes, even if the registry is closed
    // too and gives none. It is asked again after each wait below, since a logout or a new intent
    // can arrive during any of them.
    const auto stillCurrent = [&] { return token && HostedPeerRegistry::shared().sessionToken() == token && isCurrentIntent(); };
    if (!stillCurrent())
        throw CancellationError();
    co_await WireGuardMgr::shared().ensureHostedSharedStateLoaded();
    if (!stillCurrent())
        throw CancellationError();
    // Decided only after the shared state is loaded, as usage read earlier may not reflect the
    // stored configuration.
    switch (rotationCheck(nodeId, refused)) {
    // Counts as rotated without touching the tunnel: the refused key is already gone, and
    // replacing its successor would discard a key that may be registered by now.
    case RotationCheck::keyChanged:
        *rotated = true;
        co_return;
    case RotationCheck::busy:
        *rotated = false;
        co_return;
    case RotationCheck::free:
        break;
    }
    if (!stillCurrent())
        throw CancellationError();
    // The configuration goes before the key does, so that no shared configuration made for the old
    // key stays behind once a new one is in place. The check above is the last one before anything
    // is changed.
    co_await WireGuardMgr::shared().removeHostedSharedConfigurationForKeyRotation();
    if (!stillCurrent())
        throw CancellationError();
    // False when the key is another one already: a key to register is in place either way.
    rotateHostedDeviceKey(refused);
    *rotated = true;
}

QCoro::Task<bool> rotateSerialized(qint64 nodeId, QString refused, std::optional<qint64> token,
                                   std::function<bool()> isCurrentIntent) {
    if (!isCurrentIntent())
        throw CancellationError();
    // An early look that spares the queue a pointless entry. Only busy ends here; a changed key
    // still goes through the queue, where the repeated check reports it as rotated.
    if (rotationCheck(nodeId, refused) == RotationCheck::busy) {
        AppLogger::warning(logTag + QStringLiteral("Device key in use by another account; shared tunnel busy, not rotating: node#")
                           + QString::number(nodeId));
        co_return false;
    }
    // The queued operation returns nothing, so its answer travels through this flag. Shared
    // ownership keeps the flag valid for as long as either side holds it.
    auto rotated = std::make_shared<bool>(false);
    HostedSharedCoordinator::Operation op = [nodeId, refused, token, isCurrentIntent, rotated] {
        return rotateInQueue(nodeId, refused, token, isCurrentIntent, rotated);
    };
    co_await HostedSharedCoordinator::shared().enqueue(std::move(op));
    if (!*rotated) {
        AppLogger::warning(logTag + QStringLiteral("Shared tunnel busy after loading its configuration; not rotating: node#")
                           + QString::number(nodeId));
        co_return false;
    }
    co_return true;
}

} // namespace

// A code listed here gives a failure account scope, on which registerPeer drops the records of all
// nodes, not just the one asked. Adding a code therefore has a wide effect.
const QSet<QString> &hostedAccountRefusalCodes() {
    static const QSet<QString> codes{QStringLiteral("auth_required"), QStringLiteral("user_not_found"),
                                     QStringLiteral("sign_invalid")};
    return codes;
}

// These codes cost only the record of the node that was asked. A code found in neither set is
// treated as temporary and leads to a retry.
const QSet<QString> &hostedNodeRefusalCodes() {
    static const QSet<QString> codes{QStringLiteral("node_not_found"), QStringLiteral("no_access"),
                                     QStringLiteral("vip_required"),   QStringLiteral("vip2_required"),
                                     QStringLiteral("node_locked"),    QStringLiteral("peer_limit"),
                                     QStringLiteral("no_available_ip")};
    return codes;
}

// Turns an exception into a plain value that can be compared and inspected without rethrowing. The
// error must not be null. Whatever matches none of the cases keeps the default kind, other, which
// later means retry.
HostedRefreshFailure HostedRefreshFailure::classify(const std::exception_ptr &error) {
    HostedRefreshFailure f;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError &) {
        f.kind = Kind::cancelled;
        return f;
    } catch (const Error &e) {
        // Recognised by domain and code together, since a bare code number could belong to another
        // domain.
        if (e.domain() == hostedWGErrorDomain && e.code() == hostedwg::keyInUse) {
            f.kind = Kind::keyInUseRefused;
            return f;
        }
        // Only a request the service refused counts as a server failure; API errors of other kinds
        // fall through to the checks below.
        if (const auto *api = dynamic_cast<const ToviAPI::ToviAPIError *>(&e);
            api && api->kind() == ToviAPI::ToviAPIError::Kind::reqFailed) {
            f.kind = Kind::server;
            f.code = api->errorCode();
            f.status = api->status();
            f.accountLevel = f.code && hostedAccountRefusalCodes().contains(*f.code);
            return f;
        }
        if (const auto *url = dynamic_cast<const URLError *>(&e)) {
            f.kind = Kind::transport;
            f.transportCode = url->urlCode();
            return f;
        }
    } catch (...) {
    }
    return f;
}

HostedRefreshFailure::RejectionScope HostedRefreshFailure::rejectionScope() const {
    switch (kind) {
    case Kind::server:
        // The code is looked up again so that a value filled in by hand, without accountLevel,
        // gets the same scope as one made by classify.
        if (accountLevel || (code && hostedAccountRefusalCodes().contains(*code)))
            return RejectionScope::account;
        if (code && hostedNodeRefusalCodes().contains(*code))
            return RejectionScope::node;
        // Example: a plain client_pk_in_use is in neither set and ends here as retry, whereas the
        // error from keyInUseError has its own kind and gives node scope.
        return RejectionScope::retry;
    case Kind::keyInUseRefused:
        return RejectionScope::node;
    case Kind::cancelled:
        return RejectionScope::cancelled;
    case Kind::transport:
    case Kind::other:
        break;
    }
    return RejectionScope::retry;
}

Error keyInUseError() {
    return hostedWGError(hostedwg::keyInUse,
                         QCoreApplication::translate("HostedPeerRegistration",
                                                     "This device key is already used by another account. Disconnect "
                                                     "other self-hosted nodes, then connect again."));
}

QString hostedPeerDeviceName() {
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? QStringLiteral("Linux") : host;
}

QString hostedRegistrationPublicKey() {
    const QString privateKey = ensureHostedDeviceKey();
    const auto invalid = [] { return hostedWGError(1, QStringLiteral("Hosted WireGuard key invalid")); };
    // Strict decoding: a stray character makes the result invalid instead of being skipped, which
    // would yield a different key.
    auto decoded = QByteArray::fromBase64Encoding(privateKey.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // The scalar must have exactly the length libsodium reads, because crypto_scalarmult_base
    // takes a bare pointer and no size.
    if (!decoded || decoded.decoded.size() != crypto_scalarmult_SCALARBYTES || sodium_init() < 0) {
        sodium_memzero(decoded.decoded.data(), size_t(decoded.decoded.size()));
        throw invalid();
    }
    unsigned char pk[crypto_scalarmult_BYTES];
    const int rc = crypto_scalarmult_base(pk, reinterpret_cast<const unsigned char *>(decoded.decoded.constData()));
    // The decoded private key is wiped before rc is examined, so the failing path clears it as
    // well.
    sodium_memzero(decoded.decoded.data(), size_t(decoded.decoded.size()));
    if (rc != 0)
        throw invalid();
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(pk), sizeof pk).toBase64());
}

QCoro::Task<HostedPeerRegistrationResult> registerPeer(qint64 nodeId, std::function<bool()> isCurrentIntent) {
    // An empty function would throw when called, so a caller without a condition of its own gets
    // one that is always true.
    if (!isCurrentIntent)
        isCurrentIntent = [] { return true; };
    ToviAPI &api = ToviAPI::shared();
    // Taken before the first wait; compared after it to tell whether the answer still belongs to
    // the same identity and session.
    const ToviRequestScope scope0 = api.currentRequestScope();
    const QString env = hostedRegistrationEnv();
    const std::optional<qint64> builtToken = HostedPeerRegistry::shared().sessionToken();

    HostedPeerRegistrationFlow<PeerAddResp> flow;
    flow.sessionToken = [] { return HostedPeerRegistry::shared().sessionToken(); };
    flow.currentPublicKey = [] { return hostedRegistrationPublicKey(); };
    flow.registerKey = [nodeId](QString key) { return addPeerTracked(nodeId, std::move(key)); };
    flow.isKeyInUse = isKeyInUse;
    // Passes the token read at the start, not a fresh one, so a rotation cannot carry over into a
    // session opened meanwhile.
    flow.rotateSerialized = [nodeId, builtToken, isCurrentIntent](QString refused) {
        return rotateSerialized(nodeId, std::move(refused), builtToken, isCurrentIntent);
    };
    flow.recordRegistered = [nodeId](QString key) { UserDefaults::shared().setValue(hostedClientPkKey(nodeId), key); };
    flow.refusedError = [] { return std::make_exception_ptr(keyInUseError()); };
    flow.isCurrentIntent = isCurrentIntent;

    std::optional<HostedPeerRegistrationResult> result;
    std::exception_ptr failure;
    try {
        result = co_await flow.run();
    } catch (...) {
        failure = std::current_exception();
    }
    UserDefaults &defaults = UserDefaults::shared();
    // Read after the flow has finished, so it reflects changes made to the record during the wait.
    const std::optional<QString> storedEnv = storedRegistrationEnv(nodeId, defaults);
    if (result) {
        const PeerAddResp &reply = result->first;
        // The peer is not on the node yet, so an older record for this environment no longer
        // holds. One saved under a different environment is left alone.
        if (!reply.synced) {
            if (storedEnv == env)
                removeStoredRegistration(nodeId, defaults);
        } else if (ToviAPI::shared().currentRequestScope() == scope0) {
            // Stored with the key that was really registered, which after a rotation is not the
            // one first offered.
            saveStoredRegistration(HostedStoredRegistration{env, result->second, reply.conf, false},
                                   hostedRegistrationKey(nodeId), defaults);
        }
        co_return std::move(*result);
    }
    switch (HostedRefreshFailure::classify(failure).rejectionScope()) {
    case HostedRefreshFailure::RejectionScope::account:
        // A refusal meant for an earlier login must not wipe the records of the present one.
        if (ToviAPI::shared().currentRequestScope() == scope0)
            removeAllStoredRegistrations(defaults);
        break;
    case HostedRefreshFailure::RejectionScope::node:
        if (storedEnv == env)
            removeStoredRegistration(nodeId, defaults);
        break;
    // Neither outcome says anything about the registration itself, so the stored record stays
    // usable.
    case HostedRefreshFailure::RejectionScope::retry:
    case HostedRefreshFailure::RejectionScope::cancelled:
        break;
    }
    // The caller receives the original exception; the classification above served only to decide
    // about the records.
    std::rethrow_exception(failure);
}

} // namespace tovi
