// Bringing the running shared tunnel to a new configuration: live update,
// restart, rollback, and the two member-level paths over the running tunnel.
#include "vpn/hosted/HostedSharedSupport.h"

#include "app/AppState.h"
#include "base/Cancellation.h"
#include "base/Error.h"
#include "nodes/HostedClientConfig.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/manage/HostedSharedCoordinator.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/PendingStops.h"
#include "vpn/ProviderReplyDiagnostics.h"
#include "vpn/VPNConn.h"

#include <QPointer>
#include <QStringDecoder>
#include <QStringEncoder>
#include <coroutine>

namespace tovi {

using namespace hosted;

namespace {

// The failure text of a reply that is not 0x01 first.
QString replyFailure(const QByteArray &reply) {
    // The first byte is dropped and the rest is read as UTF-8: 0x00 followed by "bad" gives "bad",
    // while 0x00 alone, an empty reply or broken UTF-8 gives the general text.
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decode(reply.mid(1));
    const QString trimmed = text.trimmed();
    if (decode.hasError() || trimmed.isEmpty())
        return tr("Configuration update failed");
    return trimmed;
}

// Where the provider's reply to one message waits for the coroutine.
struct ReplyBox {
    // Kept apart from reply, because an empty reply is a result too: the provider gave no answer.
    bool done = false;
    std::optional<QByteArray> reply;
    std::coroutine_handle<> waiter;
};

// Resumed by the callback in providerReply, or not suspended at all when the reply came before the
// co_await. Nothing here is locked, so the callback has to run on the coroutine's thread.
struct ReplyAwaiter {
    std::shared_ptr<ReplyBox> box;
    bool await_ready() const noexcept { return box->done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { box->waiter = h; }
    void await_resume() const noexcept {}
};

} // namespace

namespace hosted {

QCoro::Task<std::optional<QByteArray>> providerReply(WireGuardMgr::Manager manager, QByteArray message) {
    auto box = std::make_shared<ReplyBox>();
    manager->connection()->sendProviderMessage(message, [box](std::optional<QByteArray> reply) {
        // The result is stored before the resume, because the coroutine reads the box as soon as
        // it runs again. Swapping the handle for an empty one keeps it from being resumed twice.
        box->reply = std::move(reply);
        box->done = true;
        if (const std::coroutine_handle<> h = std::exchange(box->waiter, {}))
            h.resume();
    });
    // Named: GCC destroys a temporary of the co_await expression twice.
    ReplyAwaiter reply{box};
    co_await reply;
    co_return box->reply;
}

} // namespace hosted

// Sends the whole configuration as a live update and returns normally only when the reply starts
// with 0x01. A missing manager, text that cannot be encoded, no reply or another first byte
// throws.
QCoro::Task<void> WireGuardMgr::_sendHostedUpdate(QString config) {
    const Manager manager = managers.value(hostedSharedProfileId());
    if (!manager)
        throw makeError(tr("VPN extension not responding"));
    QStringEncoder encode(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    const QByteArray encoded = encode(config);
    if (encode.hasError())
        throw makeError(tr("Configuration invalid"));
    // The command byte comes first, then the text: "ab" goes out as 03 61 62.
    QByteArray message(1, '\x03');
    message += encoded;

    const std::optional<QByteArray> reply = co_await providerReply(manager, message);
    if (!reply) {
        QMetaObject::invokeMethod(
            this,
            [] {
                ProviderReplyDiagnostics &diagnostics = ProviderReplyDiagnostics::shared();
                if (diagnostics.shouldLog(ProviderReplyKind::hostedUpdate))
                    AppLogger::error(QStringLiteral("[ProviderIPC] ") + rawValue(ProviderReplyKind::hostedUpdate) +
                                     QStringLiteral(" reply missing (IPC rejected or provider did not answer)"));
            },
            Qt::QueuedConnection);
        throw makeError(tr("Configuration update failed"));
    }
    if (!reply->isEmpty() && reply->at(0) == '\x01')
        co_return;
    throw makeError(replyFailure(*reply));
}

// Saves the new configuration, shows the members as connecting and starts the tunnel, stopping it
// first unless it is already down. Failures are thrown, and CancellationError also stands for a
// lost lease or a destroyed WireGuardMgr.
QCoro::Task<void> WireGuardMgr::restartHostedShared(QString config, QList<VPNProfile> members,
                                                    std::optional<ConnectLease> lease) {
    const QUuid sentinel = hostedSharedProfileId();
    const Manager manager = managers.value(sentinel);
    if (!manager)
        throw makeError(tr("VPN manager not initialized"));
    QPointer<WireGuardMgr> self(this);
    // Saved before any state changes: if this throws, the pending refresh still stands and no
    // member is shown as connecting.
    co_await saveHostedSharedConfiguration(config, members, false, lease);
    if (!self)
        throw CancellationError();
    hostedPendingConfigRefresh = false;
    AppState &app = AppState::shared();
    // A member that already has a connection record keeps it; only one without gets a new record.
    for (const VPNProfile &p : members) {
        profiles.insert(p.id, p);
        statuses.insert(p.id, VPNConnStatus::connecting);
        if (!app.conn(p.id))
            app.startConn(p);
        app.updateStatus(VPNStatus::connecting(), p.id);
    }
    updatePublishedState();

    isRestartingHostedShared = true;
    const auto leaseGone = [&lease] { return lease && !NEPreferenceGate::shared().isCurrent(*lease); };
    // Held instead of handled in the catch, so that the test of self comes before any member is
    // touched, whether the start worked or not.
    std::exception_ptr failure;
    try {
        if (isDown(sharedStatus(manager))) {
            manager->setOnDemandEnabled(true);
            manager->setOnDemandRules({OnDemandRule{}});
            co_await saveHostedSharedManager(manager, lease);
        } else {
            // Off while it is stopped, so that nothing brings it back meanwhile.
            manager->setOnDemandEnabled(false);
            manager->setOnDemandRules({});
            co_await saveHostedSharedManager(manager, lease);
            manager->connection()->stop();
            co_await waitForHostedSharedStop(manager);
            // The lease may have been lost during the wait. On-Demand then stays off, as the first
            // save left it.
            if (leaseGone())
                throw CancellationError();
            manager->setOnDemandEnabled(true);
            manager->setOnDemandRules({OnDemandRule{}});
            co_await saveHostedSharedManager(manager, lease);
        }
        co_await manager->loadFromPreferences();
        if (leaseGone())
            throw CancellationError();
        co_await manager->connection()->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw CancellationError();
    if (failure) {
        isRestartingHostedShared = false;
        std::rethrow_exception(failure);
    }
    // Recorded only once the start has returned without an error. That does not mean connected, so
    // the timeout is armed for members still shown as connecting.
    hostedLegacyRoutes.restartPending = false;
    hostedStartedConfig = config;
    armConnectTimeout(sentinel);
    startTrafficPolling();
    AppLogger::info(QStringLiteral("Restarted hosted shared WireGuard with configuration"));
}

// Puts the shared tunnel back to the members other than profileId: saves their configuration, then
// updates a running tunnel live or starts one that is down. Failures of these steps are logged and
// owed for later, not thrown.
QCoro::Task<void> WireGuardMgr::rollbackHostedShared(QUuid profileId, std::optional<ConnectLease> lease) {
    const QUuid sentinel = hostedSharedProfileId();
    const auto leaseGone = [&lease] { return lease && !NEPreferenceGate::shared().isCurrent(*lease); };
    const auto succeeded = [] { AppLogger::info(QStringLiteral("Rolled back hosted shared WireGuard configuration")); };
    if (leaseGone())
        co_return;
    QPointer<WireGuardMgr> self(this);
    const QList<VPNProfile> previous = hostedSharedMembers(profileId);
    // The joining member may still be in what the service keeps: it stays
    // out until the tunnel no longer carries it. With the service gone, the
    // others come back when it returns.
    const auto failed = [this, self, profileId, previous](const QString &why) {
        AppLogger::error(QStringLiteral("Hosted shared WireGuard rollback failed: ") + why);
        // The log line needs no object, but oweHostedRestore goes through this, so self is tested
        // between them.
        if (!self)
            return;
        PendingStops::add(profileId, PendingStops::List::hostedMembers);
        oweHostedRestore(previous);
    };
    // With no other member left there is nothing to roll back to, and the tunnel is stopped.
    if (previous.isEmpty()) {
        co_await stopAfterFailure(sentinel, QStringLiteral("Hosted live update rollback"), std::nullopt);
        co_return;
    }
    QString text;
    try {
        // Built before the save, so a configuration that cannot be made leaves the saved one as it
        // was.
        text = hostedProfileConfig(previous);
    } catch (const std::exception &e) {
        failed(errDesc(e));
        co_return;
    }
    std::exception_ptr error;
    try {
        co_await saveHostedSharedConfiguration(text, previous, false, lease);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        failed(errDesc(error));
        co_return;
    }
    const Manager manager = managers.value(sentinel);
    const VPNConnStatus status = sharedStatus(manager);
    if (isRunning(status)) {
        try {
            co_await _sendHostedUpdate(text);
        } catch (...) {
            error = std::current_exception();
        }
        if (error)
            failed(errDesc(error));
        else
            succeeded();
        co_return;
    }
    // In a state between up and down, the saved configuration is all that is done. The null test
    // is needed because sharedStatus also reports disconnected without a manager, and the code
    // below dereferences it.
    if (!manager || !isDown(status)) {
        succeeded();
        co_return;
    }
    try {
        co_await manager->loadFromPreferences();
        if (leaseGone())
            throw CancellationError();
        co_await manager->connection()->start();
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    if (error) {
        failed(errDesc(error));
        co_return;
    }
    hostedStartedConfig = text;
    armConnectTimeout(sentinel);
    succeeded();
}

// Shows a member as connected again, but only when the user is logged in, the member is admitted
// under the current device key, its generation is current and its profile is in the table.
// Otherwise nothing changes.
void WireGuardMgr::restoreHostedConnectionState(const QUuid &id) {
    AppState &app = AppState::shared();
    if (!app.isLoggedIn())
        return;
    if (!hostedMembership.isAdmitted(id, hostedDevicePublicKey()))
        return;
    if (!HostedSharedCoordinator::shared().isCurrent(id, int(hostedMemberGeneration(id))))
        return;
    const auto it = profiles.constFind(id);
    if (it == profiles.cend())
        return;
    // Copied out, so that the calls below do not depend on an iterator into the table.
    const VPNProfile profile = *it;
    persistHostedMemberProfile(profile);
    statuses.insert(id, VPNConnStatus::connected);
    // A repeated call keeps the first connect time: called at 10:00 and again at 10:05, the member
    // still counts from 10:00, and noteConnected runs once.
    if (!connectedAts.contains(id)) {
        connectedAts.insert(id, Clock::shared().now());
        app.updateStatus(VPNStatus::connected(profile.name), id);
        app.noteConnected(id);
    } else {
        app.updateStatus(VPNStatus::connected(profile.name), id);
    }
    updatePublishedState();
}

// The tunnel is shared, so it is stopped only when this attempt is still the current one and no
// other member uses it.
QCoro::Task<void> WireGuardMgr::cleanUpFailedHostedConnect(VPNProfile profile, ConnectLease lease) {
    if (!isAttemptCurrent(profile.id, lease))
        co_return;
    if (!hostedSharedMembers(profile.id).isEmpty())
        co_return;
    co_await stopAfterFailure(hostedSharedProfileId(), QStringLiteral("Hosted connection failure"),
                              AttemptPair{profile.id, lease});
}

} // namespace tovi
