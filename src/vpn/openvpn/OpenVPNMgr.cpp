/*
 * Runs one OpenVPN tunnel at a time through the system's tunnel service and keeps the app's
 * connection state in step with it. loadOrCreateManager binds a configuration; connect writes the
 * profile into it, starts it and ends in startReturned, cancelAttempt or failAttempt. State may
 * change at any suspension, so a lease tells whether an attempt still holds, m_configGeneration
 * whether a configuration write is still the newest, and a ledger whether a timeout still counts.
 * On-Demand is switched off before a start and before a stop, so that the service does not bring
 * the tunnel up by itself meanwhile.
 */
#include "vpn/openvpn/OpenVPNMgr.h"

#include "app/AppState.h"
#include "base/Error.h"
#include "base/Shared.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"
#include "storage/ProfileSecretStore.h"
#include "storage/ProfileStorage.h"
#include "vpn/NEPreferenceGate.h"
#include "vpn/PendingStops.h"
#include "vpn/ProviderReplyDiagnostics.h"
#include "vpn/VPNMgr.h"

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <qcoro/qcorosignal.h>

namespace tovi {

// The key for preference saves when neither the current profile nor the configuration names a
// profile.
const QUuid OpenVPNMgr::placeholderProfileId = QUuid(QStringLiteral("00000000-0000-4000-8000-0000000000f1"));
// This class has one connect timeout at a time, so a single fixed key is enough for the ledger.
const QUuid OpenVPNMgr::connTimeoutKey = QUuid(QStringLiteral("00000000-0000-4000-8000-0000000000f2"));
const QStringList OpenVPNMgr::legacyOneTimeCredentialKeys = {QStringLiteral("username"), QStringLiteral("password"),
                                                             QStringLiteral("pin"), QStringLiteral("otp")};
// The requests differ only in this one byte. The progress request also serves as the probe when a
// connect times out.
const QByteArray OpenVPNMgr::trafficMessage = QByteArray(1, '\x01');
const QByteArray OpenVPNMgr::progressMessage = QByteArray(1, '\x02');
const QByteArray OpenVPNMgr::internalStateMessage = QByteArray(1, '\x03');
const QByteArray OpenVPNMgr::routeMessage = QByteArray(1, '\x04');

namespace {

QString tr(const char *text) { return QCoreApplication::translate("OpenVPNMgr", text); }

// Code 1 means no manager to save into, 2 no manager or connection to start, 3 no readable
// secrets.
Error mgrError(int code, const char *text) {
    return Error(OpenVPNMgr::errorDomain, code, tr(text), QStringLiteral("OpenVPNError"));
}

// The user-facing text of an error: its own message, else its description.
QString localizedDescription(const std::exception &e) {
    if (const auto *err = dynamic_cast<const Error *>(&e); err && !err->message().isEmpty())
        return err->message();
    return QString::fromUtf8(e.what());
}

} // namespace

// Holds the bound manager and the profile that provider requests belong to. They are changed
// through bindManager and rescopeProviderRequests.
struct OpenVPNMgr::Scope {
    VPNProviderRequestScope<TunnelProviderManager> scope;
};

OpenVPNMgr &OpenVPNMgr::shared() {
    return SharedInstances::get<OpenVPNMgr>([] {
        auto m = std::make_unique<OpenVPNMgr>();
        return m;
    });
}

OpenVPNMgr::OpenVPNMgr() : VPNMgrProtocol(VPNProtocol::openVPN), m_scope(std::make_unique<Scope>()) {
    m_scope->scope.gate.onEvent = [](const VPNProviderRequestGate::Event &e) {
        ProviderReplyDiagnostics::shared().logRequestEvent(e, QStringLiteral("OpenVPN"));
    };
    // The first load runs once construction is over, so that shared() has
    // returned before the load asks for other managers.
    later([this] { keep(loadOrCreateManager()); });
    // A change in the store may be a new name or a new legacy-crypto setting, so both are carried
    // over to the saved configuration.
    m_profilesSubscription = QObject::connect(&ProfileStorage::shared(), &ProfileStorage::profilesChanged, this,
                                              [this] {
                                                  followProfileName();
                                                  scheduleLegacyCryptoSync();
                                              });
    // Back from an absence the service may run, or have ended, anything:
    // read it again as at launch, which also reapplies a pending stop.
    m_serviceSubscription = QObject::connect(&VpnPreferences::shared(), &VpnPreferences::serviceAvailabilityChanged,
                                             this, [this](bool available) {
                                                 // A drop it reported as it stopped is no
                                                 // reconnect: nothing reconnects without it.
                                                 if (!available) {
                                                     if (status() != VPNConnStatus::disconnected)
                                                         handleStatusChange();
                                                     return;
                                                 }
                                                 AppLogger::info(QStringLiteral(
                                                     "Tunnel service is back; reloading OpenVPN configuration"));
                                                 // Only a message about the service is out of date
                                                 // now; another error stays visible.
                                                 if (errorMsg() && VPNMgr::isServiceProblemText(*errorMsg()))
                                                     setErrorMsg(std::nullopt);
                                                 keep(loadOrCreateManager());
                                             });
}

// Suspended coroutines are not ended here. Those that hold a QPointer named self see it turn null
// and return.
OpenVPNMgr::~OpenVPNMgr() {
    QObject::disconnect(m_statusObserver);
    QObject::disconnect(m_serviceSubscription);
    m_trafficTimer.cancel();
    m_progressTimer.cancel();
    m_connTimeoutTimer.cancel();
}

// Runs fn on a later turn of this object's event loop, after the present caller has returned; if
// the object is destroyed first, fn is dropped.
void OpenVPNMgr::later(std::function<void()> fn) {
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

// Runs a task that nobody awaits. QCoro tasks start at once, so everything up to the first
// suspension has run before this returns.
void OpenVPNMgr::keep(QCoro::Task<void> task) {
    QCoro::connect(std::move(task), this, [] {});
}

void OpenVPNMgr::rescopeProviderRequests() {
    m_scope->scope.setProfileID(currProfile() ? std::optional<QUuid>(currProfile()->id) : std::nullopt);
}

void OpenVPNMgr::bindManager(std::shared_ptr<TunnelProviderManager> manager) {
    m_scope->scope.setManager(std::move(manager));
}

const std::shared_ptr<TunnelProviderManager> &OpenVPNMgr::boundManager() const {
    return m_scope->scope.manager();
}

VPNProviderRequestGate &OpenVPNMgr::requestGate() {
    return m_scope->scope.gate;
}

VpnConnection *OpenVPNMgr::currentConnection() const {
    const auto &m = boundManager();
    return m ? m->connection() : nullptr;
}

// ------------------------------------------------------------ configuration store

QCoro::Task<void> OpenVPNMgr::loadOrCreateManager() {
    // Binds the saved OpenVPN configuration, or a fresh one if there is none. The object may be
    // destroyed during any co_await, so self is tested before a member is used again; this holds
    // for the other coroutines here that keep such a pointer.
    QPointer<OpenVPNMgr> self(this);
    QList<std::shared_ptr<TunnelProviderManager>> all;
    try {
        all = co_await TunnelProviderManager::loadAllFromPreferences();
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        AppLogger::error(QStringLiteral("Failed to load OpenVPN configuration: ") + errDesc(e));
        // A problem of the service gets its own text. The load counts as done even though it
        // failed, but setLoadReadService at the end is not reached.
        const auto *err = dynamic_cast<const Error *>(&e);
        setErrorMsg((err ? VPNMgr::serviceProblemText(*err) : std::nullopt).value_or(tr("Configuration invalid")));
        setInitialLoadDone(true);
        co_return;
    }
    if (!self)
        co_return;
    // Empty configurations (no protocol) that earlier versions left at every
    // launch: they hold nothing, and each one counts against the quota.
    QList<std::shared_ptr<TunnelProviderManager>> empty;
    for (const auto &m : all)
        if (!m->protocolConfiguration())
            empty << m;
    for (const auto &m : std::as_const(empty)) {
        // A removal that fails is logged and skipped; it does not keep the real configuration from
        // being loaded.
        try {
            co_await m->removeFromPreferences();
        } catch (const std::exception &e) {
            if (!self)
                co_return;
            AppLogger::warning(QStringLiteral("Could not remove an empty VPN configuration: ") + errDesc(e));
            continue;
        }
        if (!self)
            co_return;
    }
    if (!empty.isEmpty())
        AppLogger::info(QStringLiteral("Removed %1 empty VPN configurations").arg(empty.size()));
    std::shared_ptr<TunnelProviderManager> found;
    for (const auto &m : all) {
        const auto &p = m->protocolConfiguration();
        // The first match wins. The empty configurations are still in this list, hence the test of
        // p.
        if (p && p->providerBundleIdentifier == QLatin1String(kOpenVPNProviderId)) {
            found = m;
            break;
        }
    }
    if (found) {
        // Tried before the binding, so that the rest of the class gets the configuration after the
        // clean-up.
        co_await removeLegacyOneTimeCredentials(found);
        if (!self)
            co_return;
        bindManager(found);
        AppLogger::info(QStringLiteral("Loaded existing OpenVPN configuration"));
        // The user's stop that the service never confirmed comes first:
        // nothing the user turned off is adopted or left running.
        if (const auto pid = providerProfileId(found.get()); pid && PendingStops::contains(*pid)) {
            AppLogger::info(QStringLiteral("Reapplying OpenVPN disconnect"));
            // Observed before the disconnect, so that the status changes it causes are noticed.
            observeStatus();
            co_await disconnect(true);
            if (!self)
                co_return;
        }
        co_await enqueueLegacyCryptoSync();
        if (!self)
            co_return;
    } else if (boundManager()) {
        // A reload that read the store before a connect's first save landed:
        // the configuration that connect is saving stays bound.
        AppLogger::info(QStringLiteral("Keeping the bound OpenVPN configuration"));
    } else {
        // Not saved yet, and without a protocol until saveConfiguration runs; disconnect only
        // clears the state for such a manager.
        bindManager(std::make_shared<TunnelProviderManager>());
        AppLogger::info(QStringLiteral("Creating new OpenVPN configuration"));
    }
    observeStatus();
    // Called directly because a tunnel that already runs may report no change that would trigger
    // it.
    handleStatusChange();
    setLoadReadService();
}

// The key "otp" marks a configuration to clean, and then all four credential keys go: ovpn,
// username, password and otp become just ovpn. With ovpn, username and password alone the result
// is nothing, and the saved password stays.
std::optional<QVariantMap> OpenVPNMgr::strippingLegacyOneTimeCredentials(const QVariantMap &config) {
    if (config.isEmpty() || !config.contains(QStringLiteral("otp")))
        return std::nullopt;
    QVariantMap out = config;
    for (const QString &k : legacyOneTimeCredentialKeys)
        out.remove(k);
    return out;
}

QCoro::Task<void> OpenVPNMgr::removeLegacyOneTimeCredentials(std::shared_ptr<TunnelProviderManager> manager) {
    auto proto = manager->protocolConfiguration();
    if (!proto)
        co_return;
    const auto stripped = strippingLegacyOneTimeCredentials(proto->providerConfiguration);
    if (!stripped)
        co_return;
    proto->providerConfiguration = *stripped;
    manager->setProtocolConfiguration(proto);
    // At launch there is no current profile, so the key comes from the configuration itself or is
    // the placeholder.
    const QUuid key = preferenceProfileId(manager.get());
    try {
        co_await NEPreferenceGate::shared().save(manager, key);
        co_await manager->loadFromPreferences();
    } catch (const std::exception &e) {
        AppLogger::error(QStringLiteral("Failed to remove legacy one-time OpenVPN credentials: ") + errDesc(e));
        co_return;
    }
    AppLogger::info(QStringLiteral("Removed legacy persisted one-time OpenVPN credentials"));
}

// The credentials that may be saved with the configuration. For the one-time modes there are none;
// startOptions passes those at the start instead. A name "u" with password "p" and no PIN gives
// two entries, since pin and otp are left out when empty.
QVariantMap OpenVPNMgr::credentialEntries(const VPNProfile &profile, const std::optional<VPNCreds> &creds) {
    QVariantMap out;
    if (!creds || creds->isEmpty())
        return out;
    const auto mode = profile.authMode();
    if (mode == VPNAuthMode::otpPin || mode == VPNAuthMode::otp)
        return out;
    out.insert(QStringLiteral("username"), creds->username);
    out.insert(QStringLiteral("password"), creds->pswd);
    if (!creds->pin.isEmpty())
        out.insert(QStringLiteral("pin"), creds->pin);
    if (!creds->otp.isEmpty())
        out.insert(QStringLiteral("otp"), creds->otp);
    return out;
}

QCoro::Task<void> OpenVPNMgr::saveConfiguration(VPNProfile profile, std::optional<VPNCreds> creds,
                                                ConnectLease lease) {
    // Held locally so that a rebinding during the save does not switch managers halfway. The
    // secrets are resolved before the manager is changed, so a throw up to that point leaves its
    // configuration as it was.
    std::shared_ptr<TunnelProviderManager> manager = boundManager();
    if (!manager)
        throw mgrError(1, "VPN manager not initialized");
    TunnelProviderProtocol proto;
    proto.providerBundleIdentifier = QString::fromLatin1(kOpenVPNProviderId);
    proto.serverAddress = profile.serverAddress;
    const auto ovpn = ProfileSecretStore::resolveOpenVPNConfig(profile);
    if (!ovpn) {
        // An unreadable keyring has its own text, which tells the user more than the general one;
        // the code is 3 in both cases.
        if (const std::optional<QString> keyring = ProfileSecretStore::unreadableKeyringText())
            throw Error(errorDomain, 3, *keyring, QStringLiteral("OpenVPNError"));
        throw mgrError(3, "Configuration secrets unavailable");
    }
    QVariantMap config;
    config.insert(QStringLiteral("ovpn"), *ovpn);
    config.insert(QStringLiteral("profileId"), uuidText(profile.id));
    const QVariantMap credentials = credentialEntries(profile, creds);
    for (auto it = credentials.begin(); it != credentials.end(); ++it)
        config.insert(it.key(), it.value());
    if (profile.allowCertExpired)
        config.insert(QStringLiteral("allowCertExpired"), true);
    // The stored flag wins over the caller's copy, which may be older: false in the copy and true
    // in the store saves true. The copy counts only when the profile is not stored.
    const auto stored = ProfileStorage::shared().profile(profile.id);
    config.insert(QStringLiteral("allowLegacyCrypto"), stored ? stored->allowLegacyCrypto : profile.allowLegacyCrypto);
    proto.providerConfiguration = config;
    // Tells a legacy-crypto sync waiting in its own save that its write is no longer the newest,
    // so that it does not put the old configuration back over this one.
    ++m_configGeneration;
    manager->setProtocolConfiguration(proto);
    manager->setLocalizedDescription(configurationDescription(profile.name));
    manager->setEnabled(true);
    // Left off until the connection has succeeded; otherwise the service could keep restarting a
    // configuration that does not work.
    manager->setOnDemandEnabled(false);
    manager->setOnDemandRules({});
    co_await NEPreferenceGate::shared().save(manager, lease);
    co_await manager->loadFromPreferences();
    AppLogger::info(QStringLiteral("Saved OpenVPN configuration; On-Demand will enable after connection succeeds: ") +
                    profile.name);
}

// A null manager means the bound one. There is no result without a protocol, with an empty
// configuration, or with a missing or malformed ID.
std::optional<QUuid> OpenVPNMgr::providerProfileId(const TunnelProviderManager *manager) const {
    if (!manager)
        manager = boundManager().get();
    if (!manager)
        return std::nullopt;
    const auto &p = manager->protocolConfiguration();
    if (!p || p->providerConfiguration.isEmpty())
        return std::nullopt;
    const auto text = p->providerString(QStringLiteral("profileId"));
    return text ? parseUUID(*text) : std::nullopt;
}

// Gives a key in every case: the current profile first, then the one named in the configuration,
// then the placeholder.
QUuid OpenVPNMgr::preferenceProfileId(const TunnelProviderManager *manager) const {
    if (currProfile())
        return currProfile()->id;
    if (const auto id = providerProfileId(manager))
        return *id;
    return placeholderProfileId;
}

// Only a configuration that names this profile is let go. The next connect then finds nothing
// bound and loads or creates one.
void OpenVPNMgr::detachIfBound(const QUuid &profileId) {
    const auto id = providerProfileId();
    if (id && *id == profileId)
        bindManager(nullptr);
}

void OpenVPNMgr::resetSession() {
    bindManager(nullptr);
}

// The prefix also marks names written by this class: followProfileName replaces only descriptions
// that start with it.
QString OpenVPNMgr::configurationDescription(const QString &name) { return QStringLiteral("OpenVPN - ") + name; }

void OpenVPNMgr::followProfileName() {
    ProfileStorage &store = ProfileStorage::shared();
    if (currProfile()) {
        const std::optional<VPNProfile> stored = store.profile(currProfile()->id);
        if (stored && stored->name != currProfile()->name) {
            // Changed in a copy and set as a whole, so the new name goes through setCurrProfile;
            // the connection record is renamed with it.
            VPNProfile renamed = *currProfile();
            renamed.name = stored->name;
            setCurrProfile(renamed);
            AppState::shared().renameConn(renamed.id, renamed.name);
        }
    }
    // The service's own copy too, when it carries a name written here before,
    // unless a stop is still owed there: a save carries On-Demand as it
    // stands here.
    std::shared_ptr<TunnelProviderManager> manager = boundManager();
    const std::optional<QUuid> id = providerProfileId(manager.get());
    const std::optional<VPNProfile> stored = id ? store.profile(*id) : std::nullopt;
    const NEPreferenceGate &gate = NEPreferenceGate::shared();
    // A stored profile implies an ID, and an ID implies a bound manager, so the pointer is not
    // null when it is used here and below.
    const QString description = stored ? manager->localizedDescription() : QString();
    // With the stored name "Home", the description "OpenVPN - Work" is rewritten, "OpenVPN - Home"
    // is already right, and "My VPN" is kept because it lacks the prefix. A configuration without
    // an ID has not been saved yet, and a frozen gate or profile is left alone.
    if (!stored || manager->configurationId().isEmpty() || description == configurationDescription(stored->name) ||
        !description.startsWith(configurationDescription({})) || m_isManualDisconnect ||
        PendingStops::contains(*id) || gate.isFrozen || gate.frozenProfiles().contains(*id))
        return;
    manager->setLocalizedDescription(configurationDescription(stored->name));
    // The values are passed as parameters, not captured: parameters live in the coroutine's frame,
    // while the lambda itself is gone when this method returns.
    auto save = [](std::shared_ptr<TunnelProviderManager> manager, QUuid id) -> QCoro::Task<void> {
        try {
            co_await NEPreferenceGate::shared().save(manager, id);
        } catch (const std::exception &e) {
            AppLogger::warning(QStringLiteral("Failed to save the renamed OpenVPN configuration: ") + errDesc(e));
        }
    };
    keep(save(manager, *id));
}

// Put off to a later turn, so that the store's change signal has returned before the sync starts.
void OpenVPNMgr::scheduleLegacyCryptoSync() {
    QPointer<OpenVPNMgr> self(this);
    later([self] {
        if (self)
            self->keep(self->enqueueLegacyCryptoSync());
    });
}

QCoro::Task<void> OpenVPNMgr::enqueueLegacyCryptoSync() {
    QPointer<OpenVPNMgr> self(this);
    // Each request takes a number and returns once that many syncs are done. With two requested
    // and one done, a new caller gets 3 and waits for the third sync, which starts after the call
    // and so sees the newest profile.
    const quint64 ticket = ++m_legacySyncsRequested;
    if (!m_legacySyncRunning)
        keep(runLegacySyncs());
    // Tested before waiting, because the runner may have finished inside keep and its signal would
    // be missed. A signal wakes all waiters, so each compares its number again.
    while (self && m_legacySyncsDone < ticket)
        co_await qCoro(this, &OpenVPNMgr::legacySyncFinished);
}

// One runner works through the requests in order, so syncs never overlap.
QCoro::Task<void> OpenVPNMgr::runLegacySyncs() {
    QPointer<OpenVPNMgr> self(this);
    m_legacySyncRunning = true;
    // The count is read again each round, so requests made during a sync are served by this same
    // runner.
    while (self && m_legacySyncsDone < m_legacySyncsRequested) {
        co_await syncLegacyCryptoPolicy();
        if (!self)
            co_return;
        // Counted before the signal, because the waiters compare the count when they wake.
        ++m_legacySyncsDone;
        Q_EMIT legacySyncFinished();
    }
    // No suspension lies between the last test of the loop and this reset, so a request cannot
    // fall between them and be left without a runner.
    if (self)
        m_legacySyncRunning = false;
}

// ------------------------------------------------------------ connect

std::optional<QVariantMap> OpenVPNMgr::startOptions(const VPNProfile &profile, const std::optional<VPNCreds> &creds) {
    // The counterpart of credentialEntries: only the one-time modes pass credentials with the
    // start, so a code is used once and not saved. All four keys are sent, with pin and otp
    // possibly empty; without both a name and a password there are no options.
    if (!creds || (creds->username.isEmpty() && creds->pswd.isEmpty()))
        return std::nullopt;
    const auto mode = profile.authMode();
    if (mode != VPNAuthMode::otpPin && mode != VPNAuthMode::otp)
        return std::nullopt;
    return QVariantMap{{QStringLiteral("username"), creds->username},
                       {QStringLiteral("password"), creds->pswd},
                       {QStringLiteral("pin"), creds->pin},
                       {QStringLiteral("otp"), creds->otp}};
}

// Tells whether this is the latest connect, which is not the same as a valid lease: a user's
// disconnect invalidates the lease, but the attempt stays the latest and still has to clean up.
bool OpenVPNMgr::attemptIsCurrent(const ConnectLease &lease) const {
    return m_connectAttempt && *m_connectAttempt == lease;
}

// Called after suspensions and before steps that take effect, so that an attempt ended meanwhile
// goes no further.
void OpenVPNMgr::checkLease(const ConnectLease &lease) const {
    if (!NEPreferenceGate::shared().isCurrent(lease))
        throw CancellationError();
}

// The options are taken by reference, so the caller has to await the task while its own copy is
// alive.
QCoro::Task<void> OpenVPNMgr::startTunnel(const std::optional<QVariantMap> &options) {
    VpnConnection *conn = currentConnection();
    if (!conn)
        throw mgrError(2, "VPN manager initialization failed");
    co_await conn->start(options.value_or(QVariantMap{}));
}

QCoro::Task<void> OpenVPNMgr::connect(VPNProfile profile, std::optional<VPNCreds> creds, ConnectLease lease) {
    // Makes one attempt: save, start and, if the service refuses the start, one rebuild with a
    // second start. Errors are collected and handled after the try blocks.
    QPointer<OpenVPNMgr> self(this);
    if (profile.protocolType != VPNProtocol::openVPN) {
        setErrorMsg(tr("Configuration invalid"));
        co_return;
    }
    AppLogger::info(QStringLiteral("Connecting OpenVPN: ") + profile.name);
    for (auto c : VPNProviderRequestGate::allChannels)
        requestGate().reportStillPending(c, VPNProviderRequestGate::StillPendingReason::scopeChanged);
    // Set before the first suspension, so that an older attempt still waiting finds itself
    // replaced.
    m_connectAttempt = lease;
    // A new connect overrides a stop still owed for this profile. It has to go before
    // loadOrCreateManager runs below, which would otherwise apply that stop.
    PendingStops::remove(profile.id);
    setErrorMsg(std::nullopt);
    m_isInitialConn = true;
    m_isManualDisconnect = false;
    m_hasHandledRuntimeRouteConflict = false;

    // The error of a step, taken out of the handler so that the handling may
    // itself suspend (a rebuild) outside a catch block.
    std::exception_ptr failure;
    bool cancelled = false;
    std::optional<QVariantMap> options;
    // Filled only by a refused start. A failed save goes to failure instead and does not lead to a
    // rebuild.
    std::optional<Error> startError;
    try {
        // Nothing is bound after detachIfBound or resetSession. The load reports its own errors
        // without throwing, so the manager is tested again after it.
        if (!boundManager()) {
            co_await loadOrCreateManager();
            if (!self)
                co_return;
        }
        checkLease(lease);
        if (!boundManager())
            throw mgrError(2, "VPN manager initialization failed");
        co_await saveConfiguration(profile, creds, lease);
        if (!self)
            co_return;
        checkLease(lease);
        // Published only after the save has worked, but before the start, so that a status
        // arriving during the start finds the observer and the profile in place.
        observeStatus();
        setCurrProfile(profile);
        setStatus(VPNConnStatus::connecting);
        AppState::shared().startConn(profile);
        startProgressPolling();
        options = startOptions(profile, creds);
        AppLogger::info(QStringLiteral("Calling startVPNTunnel"));
        checkLease(lease);
        if (!currentConnection())
            throw mgrError(2, "VPN manager initialization failed");
        bool started = false;
        try {
            co_await startTunnel(options);
            started = true;
        } catch (const Error &e) {
            // The permission check decided; a rebuilt configuration would ask it again.
            if (isPermissionOutcome(e))
                throw;
            startError = e;
        }
        // Outside the inner try, so that an error from startReturned is not taken for a refused
        // start.
        if (started) {
            if (!self)
                co_return;
            co_await startReturned(lease);
            co_return;
        }
    } catch (const CancellationError &) {
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;

    if (startError) {
        // One rebuild: a configuration the service refuses to start is
        // replaced by a fresh one.
        AppLogger::warning(QStringLiteral("startVPNTunnel failed; rebuilding configuration: ") + errDesc(*startError));
        try {
            // An old configuration that cannot be removed does not stop the rebuild, since the new
            // one is saved separately.
            if (auto old = boundManager()) {
                try {
                    co_await old->removeFromPreferences();
                } catch (const std::exception &) {
                }
                if (!self)
                    co_return;
            }
            // Tested before the new binding: a cancelled attempt leaves the binding as it is.
            checkLease(lease);
            bindManager(std::make_shared<TunnelProviderManager>());
            co_await saveConfiguration(profile, creds, lease);
            if (!self)
                co_return;
            checkLease(lease);
            // The new manager has its own connection, so it has to be observed before the start.
            observeStatus();
            co_await startTunnel(options);
            if (!self)
                co_return;
            co_await startReturned(lease);
            co_return;
        } catch (const CancellationError &) {
            cancelled = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
    }

    if (cancelled) {
        cancelAttempt(profile, lease);
        co_return;
    }
    // Here failure is set: a successful start and a cancellation have already returned. It is
    // thrown again only to get at the exception, whose type failAttempt examines.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        failAttempt(profile, lease, e);
    } catch (...) {
        failAttempt(profile, lease, std::runtime_error("unknown error"));
    }
}

QCoro::Task<void> OpenVPNMgr::connect(VPNProfile profile, ConnectLease lease) {
    return connect(std::move(profile), std::nullopt, lease);
}

// The ID is not looked at: there is one tunnel here, and a request for any profile ends it.
void OpenVPNMgr::requestDisconnect(const QUuid &) {
    keep(disconnect());
}

QCoro::Task<void> OpenVPNMgr::disconnectAll() {
    return disconnect(true);
}

// The timeout is armed after the start has returned, so time spent at a permission prompt does not
// count against it.
void OpenVPNMgr::tunnelStarted() {
    AppLogger::info(QStringLiteral("startVPNTunnel succeeded"));
    startConnTimeout();
}

// The service may hold a start for long (a polkit prompt), and a disconnect
// or logout served meanwhile found no tunnel to stop. Whatever the start
// brought up is then stopped here, so the user's stop wins. Throws
// CancellationError for an attempt that no longer holds.
QCoro::Task<void> OpenVPNMgr::startReturned(ConnectLease lease) {
    QPointer<OpenVPNMgr> self(this);
    const std::shared_ptr<TunnelProviderManager> manager = boundManager();
    VpnConnection *conn = currentConnection();
    // Both tests are needed: a disconnect that is not the user's leaves the lease valid and shows
    // only in the flag, while clearing the state resets the flag and leaves only the invalid
    // lease.
    if (NEPreferenceGate::shared().isCurrent(lease) && !m_isManualDisconnect) {
        tunnelStarted();
        // A tunnel the service already ran reports no further change: adopt it.
        if (conn && conn->status() == VpnStatus::connected && status() != VPNConnStatus::connected)
            handleStatusChange();
        co_return;
    }
    // Only the latest attempt may stop the tunnel; by now it may belong to a newer one.
    if (attemptIsCurrent(lease) && manager && conn) {
        AppLogger::info(QStringLiteral("OpenVPN start overtaken by a disconnect; stopping tunnel"));
        // Set again because the disconnect may already have cleared its state, and with it this
        // flag.
        m_isManualDisconnect = true;
        m_isInitialConn = false;
        cancelConnTimeout();
        stopProgressPolling();
        // Switched off before the stop, or the service could start the tunnel again. A failed save
        // does not prevent the stop.
        if (manager->isOnDemandEnabled()) {
            manager->setOnDemandEnabled(false);
            try {
                co_await NEPreferenceGate::shared().save(manager, preferenceProfileId(manager.get()));
            } catch (const std::exception &e) {
                AppLogger::error(QStringLiteral("Failed to disable On-Demand: ") + errDesc(e));
            }
            if (!self)
                co_return;
        }
        // Read after the save, during which the tunnel may have ended. If it is down already, no
        // later status will reset the flag, so that is done here.
        const VpnStatus now = conn->status();
        if (now != VpnStatus::disconnected && now != VpnStatus::invalid)
            conn->stop();
        else
            m_isManualDisconnect = false;
    }
    throw CancellationError();
}

// A replaced attempt only logs, since the state belongs to the newer one. A cancellation sets no
// error message, and the state of another profile is left alone.
void OpenVPNMgr::cancelAttempt(const VPNProfile &profile, const ConnectLease &lease) {
    AppLogger::info(QStringLiteral("OpenVPN connection cancelled: ") + profile.name);
    if (!attemptIsCurrent(lease))
        return;
    stopProgressPolling();
    if (!currProfile() || currProfile()->id == profile.id) {
        m_isInitialConn = false;
        setStatus(VPNConnStatus::disconnected);
        setCurrProfile(std::nullopt);
        AppState::shared().clearConns(VPNProtocol::openVPN);
    }
}

void OpenVPNMgr::failAttempt(const VPNProfile &profile, const ConnectLease &lease, const std::exception &error) {
    AppLogger::error(QStringLiteral("Connection failed: ") + errDesc(error));
    if (!attemptIsCurrent(lease))
        return;
    // A problem of the service is shown in its own words; otherwise the text is "Connection
    // failed: " and the error's message.
    const auto *err = dynamic_cast<const Error *>(&error);
    const std::optional<QString> service = err ? VPNMgr::serviceProblemText(*err) : std::nullopt;
    setErrorMsg(service.value_or(tr("Connection failed") + QStringLiteral(": ") + localizedDescription(error)));
    stopProgressPolling();
    // Another profile still going down keeps its state; it ends through the
    // status handler.
    if (!currProfile() || currProfile()->id == profile.id) {
        setStatus(VPNConnStatus::disconnected);
        setCurrProfile(std::nullopt);
        AppState::shared().clearConns(VPNProtocol::openVPN);
    }
}

// ------------------------------------------------------------ disconnect

QCoro::Task<void> OpenVPNMgr::disconnect(bool manual) {
    // Switches On-Demand off, saves that and then stops the tunnel. A manual stop does more: it
    // invalidates the lease, is owed until the service has saved it, and also cancels a start the
    // service still holds.
    QPointer<OpenVPNMgr> self(this);
    AppLogger::info(QStringLiteral("Disconnecting OpenVPN"));
    if (manual) {
        // Without a current profile, the one named in the bound configuration is used.
        std::optional<QUuid> id = currProfile() ? std::optional<QUuid>(currProfile()->id) : providerProfileId();
        if (id)
            NEPreferenceGate::shared().invalidate(*id);
    }
    // Set before the first suspension, so that a start returning meanwhile sees it in
    // startReturned.
    m_isManualDisconnect = true;
    setStatus(VPNConnStatus::disconnecting);
    std::shared_ptr<TunnelProviderManager> manager = boundManager();
    // Owed while the service has not saved On-Demand off: a service that is
    // away now may restart the tunnel when it comes back.
    const std::optional<QUuid> stopFor = manual && manager && manager->protocolConfiguration() &&
                                                 !manager->configurationId().isEmpty()
                                             ? providerProfileId(manager.get())
                                             : std::nullopt;
    const std::optional<VPNConn> record = AppState::shared().conn(VPNProtocol::openVPN);
    beginUserStop(record ? std::optional<QUuid>(record->id) : std::nullopt, stopFor);
    if (manual && !hasReadService())
        stopUnreadProfiles(VPNProtocol::openVPN);
    // For the paths where no further status will arrive to reset these values. It uses this, so
    // after a suspension self has to be tested first.
    const auto clearState = [this] {
        m_isManualDisconnect = false;
        setStatus(VPNConnStatus::disconnected);
        setCurrProfile(std::nullopt);
        setConnectedAt(std::nullopt);
        cancelConnTimeout();
        stopProgressPolling();
        AppState::shared().clearConns(VPNProtocol::openVPN);
    };
    if (!manager) {
        AppLogger::warning(QStringLiteral("OpenVPN manager is nil; clearing state"));
        clearState();
        co_return;
    }
    if (!manager->protocolConfiguration()) {
        // Never saved nor loaded: there is nothing to switch off, and saving
        // it would only leave an empty configuration behind.
        clearState();
        co_return;
    }
    manager->setOnDemandEnabled(false);
    bool saved = true;
    // A hung service may still switch On-Demand off: the user's stop written
    // below carries it, and says so, unless none is written.
    QString unanswered;
    try {
        co_await NEPreferenceGate::shared().save(manager, preferenceProfileId(manager.get()));
        // The stop is settled once On-Demand is saved off. If the save fails it stays owed, and
        // loadOrCreateManager applies it at the next load.
        if (stopFor)
            PendingStops::remove(*stopFor);
    } catch (const std::exception &e) {
        saved = false;
        // Held back for now: whether it is logged as an error depends on whether the stop is sent
        // below.
        if (stopFor && isUnanswered(e))
            unanswered = errDesc(e);
        else
            AppLogger::error(QStringLiteral("Failed to disable On-Demand: ") + errDesc(e));
    }
    if (!self)
        co_return;
    const auto unsent = [&unanswered] {
        if (!unanswered.isEmpty())
            AppLogger::error(QStringLiteral("Failed to disable On-Demand: ") + unanswered);
    };
    // A connect made during the save has reset the flag or the status. Stopping now would end the
    // new tunnel.
    if (m_isManualDisconnect && status() == VPNConnStatus::disconnecting) {
        // A tunnel that is not running reports no further status: without
        // this the manager would stay "disconnecting" for good.
        const VpnStatus now = manager->connection()->status();
        const bool running = now != VpnStatus::disconnected && now != VpnStatus::invalid;
        if (!running && !manual) {
            unsent();
            clearState();
            co_return;
        }
        // Also when nothing runs: a start that the service still holds (a
        // permission prompt) is cancelled by the user's stop.
        if (manual)
            manager->connection()->stopForUser();
        else
            manager->connection()->stop();
        if (!unanswered.isEmpty())
            AppLogger::warning(owedStopText());
        else if (running)
            AppLogger::info(saved ? QStringLiteral("On-Demand disabled; tunnel stopped")
                                  : QStringLiteral("On-Demand stayed enabled; tunnel stopped"));
        // A running tunnel ends through its status changes; one that is not running is cleared
        // here.
        if (!running)
            clearState();
    } else {
        unsent();
        AppLogger::info(QStringLiteral("Skipping stale OpenVPN disconnect request"));
    }
}

// ------------------------------------------------------------ connect timeout

void OpenVPNMgr::startConnTimeout(double seconds) {
    m_connTimeoutTimer.cancel();
    const quint64 generation = m_connTimeoutLedger.begin(connTimeoutKey);
    // Copied when the timer is armed, so that the handler can tell whether a newer connect has
    // replaced this attempt.
    const std::optional<ConnectLease> attempt = m_connectAttempt;
    QPointer<OpenVPNMgr> self(this);
    m_connTimeoutTimer = Clock::shared().after(
        seconds,
        [self, generation, attempt] {
            if (self)
                self->later([self, generation, attempt] {
                    if (self)
                        self->keep(self->handleConnTimeout(generation, attempt));
                });
        },
        this);
}

// Cancelling the timer is not enough, as its handler may already be queued through later. The
// ledger makes such a handler return at its first test.
void OpenVPNMgr::cancelConnTimeout() {
    m_connTimeoutTimer.cancel();
    m_connTimeoutTimer = {};
    m_connTimeoutLedger.cancel(connTimeoutKey);
}

QCoro::Task<void> OpenVPNMgr::handleConnTimeout(quint64 generation, std::optional<ConnectLease> attempt) {
    QPointer<OpenVPNMgr> self(this);
    if (!m_connTimeoutLedger.isCurrent(connTimeoutKey, generation))
        co_return;
    if (m_connectAttempt != attempt)
        co_return;
    m_connTimeoutTimer.cancel();
    m_connTimeoutTimer = {};
    // A connection that was made or ended in the meantime is left alone.
    if (status() != VPNConnStatus::connecting && status() != VPNConnStatus::reasserting)
        co_return;
    // Only chooses the wording of the error: the message tells whether the provider could still be
    // reached. The reply itself is ignored.
    bool probeSent = false;
    std::shared_ptr<TunnelProviderManager> manager = boundManager();
    if (manager && manager->connection()) {
        try {
            manager->connection()->sendProviderMessage(progressMessage, [](std::optional<QByteArray>) {});
            probeSent = true;
        } catch (const std::exception &) {
            // Only whether the provider took the message matters here.
        }
    }
    if (!manager) {
        timeoutCleanup(probeSent);
        co_return;
    }
    // Remembered because the switch-off may have to be undone, if the service does not answer or
    // the timeout turns out to be overtaken.
    const bool wasOnDemandEnabled = manager->isOnDemandEnabled();
    manager->setOnDemandEnabled(false);
    const QUuid key = preferenceProfileId();
    bool serviceSilent = false;
    try {
        co_await NEPreferenceGate::shared().save(manager, key);
    } catch (const std::exception &e) {
        if (self)
            AppLogger::error(QStringLiteral("Timeout cleanup: Failed to disable On-Demand: ") + errDesc(e));
        const auto *err = dynamic_cast<const Error *>(&e);
        // Only an unavailable service counts as silent. After other save errors the tunnel is
        // still stopped.
        serviceSilent = err && err->domain() == QLatin1String(vpnerr::domain) && err->code() == vpnerr::serviceUnavailable;
    }
    if (!self)
        co_return;
    // Tested again because the attempt may have connected, or a new one begun, during the save.
    if (m_connTimeoutLedger.isCurrent(connTimeoutKey, generation) && m_connectAttempt == attempt) {
        // A service that does not answer runs what it ran, read again once
        // it answers; a clean-up of ours must not end that then.
        if (serviceSilent) {
            // Sets the object back to what the service still has, since the change never reached
            // it.
            manager->setOnDemandEnabled(wasOnDemandEnabled);
            AppLogger::info(QStringLiteral("Timeout cleanup: tunnel service not answering; not stopping tunnel"));
            timeoutCleanup(probeSent);
            co_return;
        }
        manager->connection()->stop();
        timeoutCleanup(probeSent);
        co_return;
    }
    AppLogger::info(QStringLiteral("Timeout cleanup superseded by a newer connection attempt"));
    co_await restoreOnDemandAfterSupersededTimeout(manager, wasOnDemandEnabled, attempt);
}

void OpenVPNMgr::timeoutCleanup(bool probeSent) {
    setErrorMsg(VPNMgr::connectTimeoutText(probeSent, QStringLiteral("OpenVPN"), connTimeoutSeconds));
    stopProgressPolling();
    stopTrafficPolling();
    setStatus(VPNConnStatus::disconnected);
    setCurrProfile(std::nullopt);
    setConnectedAt(std::nullopt);
    AppState::shared().clearConns(VPNProtocol::openVPN);
}

// True only while this attempt is the latest, its lease holds, the app shows it as connected, no
// disconnect is under way and the same manager is bound. Without a lease, the lease test is
// skipped.
bool OpenVPNMgr::isCurrentConnectedAttempt(const std::optional<ConnectLease> &attempt,
                                           const TunnelProviderManager *manager) const {
    if (attempt && !NEPreferenceGate::shared().isCurrent(*attempt))
        return false;
    if (m_isManualDisconnect)
        return false;
    if (status() != VPNConnStatus::connected)
        return false;
    if (m_connectAttempt != attempt)
        return false;
    return boundManager() && boundManager().get() == manager;
}

QCoro::Task<void> OpenVPNMgr::restoreOnDemandAfterSupersededTimeout(std::shared_ptr<TunnelProviderManager> manager,
                                                                    bool wasEnabled,
                                                                    std::optional<ConnectLease> attempt) {
    // Undoes the timeout's switch-off when the attempt it was armed for connected during the save.
    // If another attempt has replaced it, nothing is restored.
    QPointer<OpenVPNMgr> self(this);
    const auto mode = currProfile() ? currProfile()->authMode() : std::nullopt;
    const bool oneTime = mode == VPNAuthMode::otpPin || mode == VPNAuthMode::otp;
    // On-Demand is switched on after a successful connect, so it may be due even if it was off
    // before. A one-time login is excepted, as its code cannot serve for a reconnect: off before
    // and connected with a password goes on, off before and connected with an OTP stops here.
    if (!wasEnabled && !(status() == VPNConnStatus::connected && !oneTime))
        co_return;
    if (!isCurrentConnectedAttempt(attempt, manager.get()))
        co_return;
    if (!manager->connection() || manager->connection()->status() != VpnStatus::connected)
        co_return;
    if (manager->isOnDemandEnabled())
        co_return;
    auto refused = [](const QUuid &key) {
        const NEPreferenceGate &gate = NEPreferenceGate::shared();
        return gate.isFrozen || gate.frozenProfiles().contains(key);
    };
    // Tested before the flag is set, so that the object does not show On-Demand on when the gate
    // would not save it.
    if (refused(preferenceProfileId()))
        co_return;
    manager->setOnDemandEnabled(true);
    manager->setOnDemandRules({OnDemandRule{}});
    try {
        co_await NEPreferenceGate::shared().save(manager, preferenceProfileId());
        if (self)
            AppLogger::info(QStringLiteral("Restored On-Demand after superseded timeout cleanup"));
    } catch (const std::exception &e) {
        if (self)
            AppLogger::error(QStringLiteral("Failed to restore On-Demand: ") + errDesc(e));
    }
    if (!self)
        co_return;
    // The connection may have ended during the save, and On-Demand would then bring it back. A
    // newer attempt is left alone, since saveConfiguration sets On-Demand itself.
    if (m_connectAttempt == attempt && !isCurrentConnectedAttempt(attempt, manager.get()) &&
        manager->isOnDemandEnabled() && !refused(preferenceProfileId())) {
        manager->setOnDemandEnabled(false);
        try {
            co_await NEPreferenceGate::shared().save(manager, preferenceProfileId());
        } catch (const std::exception &e) {
            if (self)
                AppLogger::error(QStringLiteral("Failed to re-disable On-Demand: ") + errDesc(e));
        }
    }
}

// ------------------------------------------------------------ legacy-crypto policy

bool OpenVPNMgr::isPolicyUpdateCurrent(quint64 expectedGeneration, const TunnelProviderManager *manager,
                                       const QUuid &profileId) const {
    // The generation shows a newer write, the pointer a new binding, and the ID another profile in
    // the same manager; any of them makes the update outdated.
    if (m_configGeneration != expectedGeneration)
        return false;
    if (!boundManager() || boundManager().get() != manager)
        return false;
    const auto id = providerProfileId(manager);
    return id && *id == profileId;
}

// Brings the saved legacy-crypto flag in line with the stored profile and ends a running session
// if the policy became stricter. It runs only from runLegacySyncs, one at a time, but a connect
// may still write during its waits.
QCoro::Task<void> OpenVPNMgr::syncLegacyCryptoPolicy() {
    QPointer<OpenVPNMgr> self(this);
    std::shared_ptr<TunnelProviderManager> manager = boundManager();
    if (!manager)
        co_return;
    auto proto = manager->protocolConfiguration();
    if (!proto)
        co_return;
    // Kept to be put back if the save fails.
    const QVariantMap oldConfig = proto->providerConfiguration;
    const auto profileId = providerProfileId(manager.get());
    if (!profileId)
        co_return;
    const auto profile = ProfileStorage::shared().profile(*profileId);
    if (!profile || profile->protocolType != VPNProtocol::openVPN)
        co_return;
    const bool allow = profile->allowLegacyCrypto;
    const auto updated = withAllowLegacyCrypto(oldConfig, allow);
    // No new map means the configuration already agrees, so the usual call ends here without a
    // save.
    if (!updated)
        co_return;
    // Worked out from the old configuration before it is replaced; at the end it decides whether a
    // running tunnel may go on.
    const bool stricter = needsLegacyCryptoDefault(oldConfig, allow);
    proto->providerConfiguration = *updated;
    manager->setProtocolConfiguration(proto);
    // Claims the newest generation. If saveConfiguration raises it during the save, say from 5 to
    // 6, this update with its 5 no longer counts as current.
    const quint64 expected = ++m_configGeneration;
    auto current = [&] { return self && self->isPolicyUpdateCurrent(expected, manager.get(), *profileId); };

    std::optional<QString> saveFailure;
    try {
        co_await NEPreferenceGate::shared().save(manager, *profileId);
    } catch (const std::exception &e) {
        saveFailure = errDesc(e);
    }
    if (saveFailure) {
        // The old values are put back only while this write is the newest, or they would overwrite
        // what a connect has just set. With them back, the next sync sees the difference and tries
        // again.
        if (current()) {
            auto restored = manager->protocolConfiguration();
            if (restored) {
                restored->providerConfiguration = oldConfig;
                manager->setProtocolConfiguration(restored);
            }
            ++m_configGeneration;
            AppLogger::error(QStringLiteral("Failed to update saved OpenVPN legacy-crypto policy: ") + *saveFailure);
        } else if (self) {
            AppLogger::info(QStringLiteral(
                "OpenVPN configuration changed during the policy update; leaving the newer configuration in place"));
        }
        co_return;
    }
    if (!current()) {
        if (self)
            AppLogger::info(QStringLiteral(
                "OpenVPN configuration changed during the policy update; leaving the newer configuration in place"));
        co_return;
    }
    AppLogger::info(QStringLiteral("Updated saved OpenVPN legacy-crypto policy to match the profile"));
    // The policy is already saved, so a failed reload is only logged.
    try {
        co_await manager->loadFromPreferences();
    } catch (const std::exception &e) {
        if (self)
            AppLogger::warning(QStringLiteral("Failed to reload OpenVPN preferences after policy update: ") +
                               errDesc(e));
    }
    // A looser policy does not disturb the session; only a stricter one has to reach a tunnel that
    // is already running.
    if (!stricter || !current())
        co_return;
    VpnConnection *conn = manager->connection();
    const VpnStatus s = conn ? conn->status() : VpnStatus::invalid;
    if (s != VpnStatus::connected && s != VpnStatus::connecting && s != VpnStatus::reasserting)
        co_return;
    // With On-Demand on, a plain stop is enough, because the service starts the tunnel again with
    // the new policy. Without it nothing would restart the tunnel, so the session is ended in
    // full, state included.
    if (manager->isOnDemandEnabled()) {
        AppLogger::info(QStringLiteral("Restarting OpenVPN tunnel so On-Demand applies the stricter crypto policy"));
        conn->stop();
    } else {
        AppLogger::info(QStringLiteral("Ending OpenVPN session that still uses the previous crypto policy"));
        co_await disconnect(true);
    }
}

} // namespace tovi
