// The shared hosted tunnel's one configuration record: what is written, what
// is read back, and the queries over it and over the member tables.
#include "vpn/hosted/HostedSharedSupport.h"

#include "app/AppState.h"
#include "base/Cancellation.h"
#include "base/Error.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/HostedWGConfig.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "storage/ProfileStorage.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/PendingStops.h"
#include "vpn/VPNConn.h"

#include <QPointer>
#include <algorithm>

namespace tovi {

namespace hosted {

// A missing manager reads as disconnected, so callers can pass the result of a table lookup
// without testing it first.
VPNConnStatus sharedStatus(const WireGuardMgr::Manager &manager) {
    if (!manager)
        return VPNConnStatus::disconnected;
    return vpnConnStatusFromRaw(qint64(manager->connection()->status()));
}

// Turns a caught exception into text for the user. `failure` must not be null, since rethrowing a
// null exception_ptr is undefined. Error is tried first so that its own message is used before the
// plain what() text.
QString userText(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return tr("Unknown error");
    }
}

} // namespace hosted

using namespace hosted;

namespace {

std::optional<QString> providerString(const WireGuardMgr::Manager &manager, const QString &key) {
    if (!manager || !manager->protocolConfiguration())
        return std::nullopt;
    return manager->protocolConfiguration()->providerString(key);
}

// Pieces that are not UUIDs parse to a null id and are dropped: one valid id, an empty piece and
// "abc" give a list of one. Order and duplicates are kept.
QList<QUuid> parseIds(const QString &text) {
    QList<QUuid> ids;
    for (const QString &piece : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QUuid id = QUuid::fromString(piece.trimmed());
        if (!id.isNull())
            ids.append(id);
    }
    return ids;
}

} // namespace

QString WireGuardMgr::hostedSyncingText() { return tr("Syncing..."); }

// Disconnecting does not count as active, and neither does an id without a status. The settling of
// stops relies on this.
bool WireGuardMgr::isProfileActive(const QUuid &id) const {
    const auto it = statuses.constFind(id);
    if (it == statuses.constEnd())
        return false;
    return *it == VPNConnStatus::connecting || *it == VPNConnStatus::connected || *it == VPNConnStatus::reasserting;
}

// The connection record is asked as well, because it can know a hosted member that the profile
// table does not hold.
bool WireGuardMgr::isHostedProfile(const QUuid &id) const {
    if (const auto it = profiles.constFind(id); it != profiles.cend() && it->hostedNodeId)
        return true;
    const std::optional<VPNConn> record = AppState::shared().conn(id);
    return record && record->profile.hostedNodeId.has_value();
}

// Either sign is enough. A member just rebuilt from the record has a connection but no status yet,
// and would be missed if only statuses were looked at.
QList<QUuid> WireGuardMgr::connectionList() const {
    QList<QUuid> ids;
    for (const VPNProfile &p : profiles) {
        if (!p.hostedNodeId)
            continue;
        if (statuses.value(p.id, VPNConnStatus::disconnected) != VPNConnStatus::disconnected ||
            AppState::shared().conn(p.id))
            ids.append(p.id);
    }
    return ids;
}

// An empty member list gives false, so "all connected" is not claimed of nobody. A member in use
// that the user is disconnecting also makes it false, even when the others are up.
bool WireGuardMgr::hostedMembersAllConnected() const {
    const QList<VPNProfile> members = hostedSharedMembers();
    if (members.isEmpty())
        return false;
    for (const VPNProfile &p : members)
        if (statuses.value(p.id, VPNConnStatus::disconnected) != VPNConnStatus::connected)
            return false;
    const QList<QUuid> inUse = connectionList();
    return std::none_of(inUse.cbegin(), inUse.cend(), [this](const QUuid &id) { return manualDisconnects.contains(id); });
}

// Unlike isProfileActive, this counts a disconnecting member too, so its default route still
// matters until it is down.
bool WireGuardMgr::hasActiveFullTunnelMember(std::optional<QUuid> excluding) const {
    for (const VPNProfile &p : profiles) {
        if (!p.hostedNodeId || (excluding && p.id == *excluding))
            continue;
        const VPNConnStatus s = statuses.value(p.id, VPNConnStatus::disconnected);
        if (s != VPNConnStatus::disconnected && s != VPNConnStatus::invalid && hasDefaultRoute({p}))
            return true;
    }
    return false;
}

// Admission is tied to the device key, so without a key, or with an empty one, there are no
// members at all. Callers must be ready for an empty list while profiles exist.
QList<VPNProfile> WireGuardMgr::hostedSharedMembers(std::optional<QUuid> excluding) const {
    const std::optional<QString> deviceKey = hostedDevicePublicKey();
    if (!deviceKey || deviceKey->isEmpty())
        return {};
    QList<VPNProfile> out;
    for (const VPNProfile &p : hostedSharedCandidates(excluding))
        if (hostedMembership.isAdmitted(p.id, deviceKey))
            out.append(p);
    return out;
}

std::optional<QString> WireGuardMgr::hostedSharedStoredConfig() const {
    return providerString(managers.value(hostedSharedProfileId()), QStringLiteral("wgConfig"));
}

// Has three answers: no value means there is no stored configuration to judge, which is not the
// same as false.
std::optional<bool> WireGuardMgr::hostedSharedRoutesFullTunnel() const {
    const std::optional<QString> text = hostedSharedStoredConfig();
    if (!text)
        return std::nullopt;
    return isFullTunnelConfig(*text);
}

QList<QUuid> WireGuardMgr::storedHostedMemberIds() const {
    const std::optional<QString> text =
        providerString(managers.value(hostedSharedProfileId()), QStringLiteral("hostedProfileIds"));
    return text ? parseIds(*text) : QList<QUuid>{};
}

bool WireGuardMgr::hostedSharedContains(const QUuid &id) const { return storedHostedMemberIds().contains(id); }

QCoro::Task<void> WireGuardMgr::saveHostedSharedConfiguration(QString config, std::optional<QList<VPNProfile>> members,
                                                              bool start, std::optional<ConnectLease> lease,
                                                              std::optional<bool> onDemand) {
    const Manager manager = managers.value(hostedSharedProfileId());
    if (!manager)
        throw makeError(tr("VPN manager not initialized"));
    // Leaving `members` out means the members admitted now. An empty list that is passed
    // explicitly is taken at its word and writes a record with no ids.
    const QList<VPNProfile> list = members ? *members : hostedSharedMembers();
    QStringList ids;
    for (const VPNProfile &p : list)
        ids.append(uuidText(p.id));
    // Sorted so that the same set of members gives the same stored text, whatever order they came
    // in.
    std::sort(ids.begin(), ids.end());

    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
    protocol.serverAddress = QStringLiteral("Tovi Hosted");
    protocol.providerConfiguration = QVariantMap{
        {QStringLiteral("wgConfig"), QVariant(config)},
        {QStringLiteral("profileId"), QVariant(hostedSharedProfileId().toString(QUuid::WithoutBraces))},
        {QStringLiteral("hostedShared"), QVariant(true)},
        {QStringLiteral("hostedProfileIds"), QVariant(ids.join(QLatin1Char(',')))},
    };

    // A running tunnel still on an IPv4-only default route owes a restart.
    if (const std::optional<QString> stored = hostedSharedStoredConfig();
        stored && !isDown(sharedStatus(manager)) && hasIPv4OnlyDefaultRoute(*stored))
        hostedLegacyRoutes.restartPending = true;

    // On-demand is on unless the caller says otherwise. Passing false also leaves an owed stop of
    // all members in force.
    const bool on = onDemand.value_or(true);
    manager->setProtocolConfiguration(protocol);
    manager->setLocalizedDescription(QStringLiteral("WireGuard - Tovi Hosted"));
    manager->setEnabled(true);
    manager->setOnDemandEnabled(on);
    manager->setOnDemandRules(on ? QList<OnDemandRule>{OnDemandRule{}} : QList<OnDemandRule>{});
    // If this throws, nothing below runs, so an owed stop is withdrawn only once the new record is
    // really saved.
    co_await saveHostedSharedManager(manager, lease);
    // Members are wanted again: a stop of all of them no longer holds.
    if (on)
        PendingStops::remove(hostedSharedProfileId());
    // A caller about to start the tunnel gets the manager reloaded from what was just saved.
    if (start)
        co_await manager->loadFromPreferences();
    AppLogger::info(QStringLiteral("Saved hosted shared WireGuard configuration"));
}

QCoro::Task<void> WireGuardMgr::saveHostedSharedManager(Manager manager, std::optional<ConnectLease> lease) {
    QPointer<WireGuardMgr> self(this);
    // Read before the wait, so that the flag set afterwards describes the state handed to the save
    // even if the manager is changed meanwhile.
    const bool onDemand = manager->isOnDemandEnabled();
    if (lease)
        co_await NEPreferenceGate::shared().save(manager, *lease);
    else
        co_await NEPreferenceGate::shared().save(manager, hostedSharedProfileId());
    // Reached only when the save succeeded. confirmHostedStopsWhileDown drops owed stops on the
    // strength of this flag, so a failed save must leave it unchanged.
    if (self)
        hostedOnDemandOffSaved = !onDemand;
}

// Polls until the tunnel is down and gives up with an error after 5000 ms. A tunnel already down
// at the first check returns without any sleep.
QCoro::Task<void> WireGuardMgr::waitForHostedSharedStop(Manager manager) {
    Clock &clock = Clock::shared();
    const QDateTime deadline = clock.now().addMSecs(5000);
    while (clock.now() < deadline) {
        if (isDown(sharedStatus(manager)))
            co_return;
        co_await clock.sleep(0.1);
    }
    throw makeError(tr("Previous VPN is still disconnecting. Please try again."));
}

// One member is enough to give the whole tunnel a default route, and an IPv4-only full mode counts
// as well. An empty list gives false.
bool WireGuardMgr::hasDefaultRoute(const QList<VPNProfile> &profiles) {
    return std::any_of(profiles.cbegin(), profiles.cend(), [](const VPNProfile &p) {
        const TunnelMode mode = p.protocolType == VPNProtocol::openVPN ? p.openVPNTunnelMode() : p.wireGuardTunnelMode();
        return mode.kind == TunnelMode::Kind::full || mode.kind == TunnelMode::Kind::fullIPv4Only;
    });
}

} // namespace tovi
