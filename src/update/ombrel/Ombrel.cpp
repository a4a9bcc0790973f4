/*
 * Keeps one observable update status, available version and last check date, and passes the user's
 * choices on to the update engine. Requests go straight to the engine, while results come back by
 * two routes: callbacks bound on the user driver, which act as soon as they are called, and the
 * engine's delegate methods, which queue their work on this object. Both routes write the same
 * fields, so one result may be applied twice. A timer limits how long a check may stay in the
 * checking state. Going on with an offer, or turning it down, means calling a reply that the
 * driver holds.
 */
#include "update/ombrel/Ombrel.h"

#include "base/Shared.h"
#include "update/ombrel/DebUpdateEngine.h"
#include "update/ombrel/OmbrelLog.h"
#include "update/ombrel/OmbrelUserDriver.h"
#include "update/ombrel/UpdateConfig.h"

#include <QLocale>
#include <QPointer>

namespace tovi {

using namespace ombrel;

namespace {
void log(const QString &text, LogType type = LogType::Info) {
    logLine("Ombrel", type, text);
}
} // namespace

const QString Ombrel::checkTimeoutText = QStringLiteral("檢查超時，請稍後再試");

Ombrel &Ombrel::shared() {
    // The empty Options keep the struct's defaults, among them a feed limit of 1 << 20 bytes and a
    // package limit of 1 << 30.
    return SharedInstances::get<Ombrel>([] { return std::make_unique<Ombrel>(DebUpdateEngine::factory({})); });
}

Ombrel::Ombrel(UpdateEngineFactory engineFactory) {
    log(QStringLiteral("[Ombrel] 初始化"));
    if (const auto feed = UpdateConfig::feedURL())
        log(QStringLiteral("[Ombrel] JXFeedURL: %1").arg(*feed));
    else
        log(QStringLiteral("[Ombrel] JXFeedURL 未設置（需 consumer 在 Info.plist 配置）"));

    m_userDriver = std::make_unique<OmbrelUserDriver>();
    // Binding comes before the engine exists, because the engine receives the driver by reference
    // and may report through it as early as start().
    bindUserDriver();
    m_updater = engineFactory(*m_userDriver, *this);
    m_updater->setAutomaticallyChecksForUpdates(false);
    // A failed start is only logged: the status stays as it was and the engine is kept, so later
    // calls still reach it.
    if (const auto err = m_updater->start())
        log(QStringLiteral("[Ombrel] Updater failed to start: %1").arg(err->message()), LogType::Error);
    else
        log(QStringLiteral("[Ombrel] Updater started"));
}

// The explicit reset ends the engine while the driver and the other members still exist, whatever
// order the members are declared in.
Ombrel::~Ombrel() {
    m_checkTimeoutTimer.cancel();
    // The engine may still call into the driver while it winds down.
    m_updater.reset();
}

void Ombrel::bindUserDriver() {
    OmbrelUserDriver &d = *m_userDriver;
    // The driver lives and dies with the facade, so `this` outlives every call.
    d.onUpdateFound = [this](const QString &version, const std::optional<QString> &build) {
        log(QStringLiteral("[Ombrel] onUpdateFound: %1 (build %2)").arg(version, build.value_or(QStringLiteral("n/a"))));
        stopCheckTimeout();
        setAvailable(version, build);
        setStatus(Status::updateAvailable(version));
        touchCheckDate();
    };
    d.onDownloadProgress = [this](double fraction) { setStatus(Status::downloading(fraction)); };
    d.onReadyToInstall = [this] {
        log(QStringLiteral("[Ombrel] onReadyToInstall"));
        setStatus(Status::readyToInstall());
    };
    d.onUpToDate = [this] {
        log(QStringLiteral("[Ombrel] onUpToDate"), LogType::Debug);
        stopCheckTimeout();
        setStatus(Status::upToDate());
        touchCheckDate();
    };
    d.onErr = [this](const Error &error) {
        log(QStringLiteral("[Ombrel] onErr: %1").arg(error.message()));
        stopCheckTimeout();
        setStatus(Status::error(error.message()));
        touchCheckDate();
    };
}

// The value is stored before the signal, so a slot that reads it back sees the new one. Setting an
// equal status emits again.
void Ombrel::setStatus(const Status &s) {
    m_status = s;
    Q_EMIT statusChanged(m_status);
}

// The signal carries the version alone, but the build is stored first, so a slot can read a
// matching pair.
void Ombrel::setAvailable(const QString &version, const std::optional<QString> &build) {
    m_availableVersion = version;
    m_availableBuildNumber = build;
    Q_EMIT availableVersionChanged(version);
}

void Ombrel::touchCheckDate() { m_lastUpdateCheckDate = Clock::shared().now(); }

// For DebUpdateEngine the two conditions are exact opposites; testing both also covers an engine
// that refuses checks while no session is open.
bool Ombrel::sessionBusy() const { return m_updater->sessionInProgress() || !m_updater->canCheckForUpdates(); }

// The stamp has minute resolution: at 14:05 it ends in ".1405", and two calls within that minute
// give the same string. The suffix opens the query itself, so the configured URL must not already
// have one.
std::optional<QString> Ombrel::feedURLString() {
    const auto feed = UpdateConfig::feedURL();
    if (!feed)
        return std::nullopt;
    // Fixed digits whatever the user's locale; the user's time zone, as a clock reads.
    const QString stamp = QLocale::c().toString(Clock::shared().now().toLocalTime(), QStringLiteral("yyMMdd.HHmm"));
    return *feed + QStringLiteral("?t=") + stamp;
}

void Ombrel::check(bool userInitiated) {
    if (sessionBusy()) {
        log(QStringLiteral("[Ombrel] check skipped: session already in progress"));
        return;
    }
    log(QStringLiteral("[Ombrel] check(userInitiated: %1)").arg(userInitiated ? "true" : "false"));
    // Status and timer are set before the engine is called; a result reported during that call
    // would otherwise be overwritten by "checking".
    setStatus(Status::checking());
    startCheckTimeout();
    m_updater->checkForUpdates();
}

void Ombrel::checkInBackground() {
    if (sessionBusy()) {
        log(QStringLiteral("[Ombrel] checkInBackground skipped: session already in progress"));
        return;
    }
    log(QStringLiteral("[Ombrel] checkInBackground"));
    setStatus(Status::checking());
    startCheckTimeout();
    // Set ahead of the call so that the flag is already in place if an offer arrives during it.
    m_userDriver->autoStartDownload = true;
    m_updater->checkForUpdatesInBackground();
}

void Ombrel::downloadAndInstall() {
    log(QStringLiteral("[Ombrel] downloadAndInstall"));
    // A held reply means an offer is waiting, so it is answered directly. Without one, a new check
    // is started, and its status skips "checking", which makes handleCheckTimeout() leave it
    // alone.
    if (m_userDriver->downloadReply) {
        m_userDriver->startDownload();
        return;
    }
    m_userDriver->autoStartDownload = true;
    setStatus(Status::downloading(0.0));
    m_updater->checkForUpdates();
}

void Ombrel::installAndRelaunch() {
    log(QStringLiteral("[Ombrel] installAndRelaunch"));
    m_userDriver->installAndRestart();
}

void Ombrel::skipVersion(const QString &version) {
    log(QStringLiteral("[Ombrel] skip version: %1").arg(version));
    // The reply is taken out and the member cleared before the call, so code running inside the
    // reply cannot find it and answer twice. The explicit null is needed because a move alone does
    // not promise an empty source.
    UpdateReply reply = std::move(m_userDriver->downloadReply);
    m_userDriver->downloadReply = nullptr;
    if (reply)
        reply(UpdateChoice::skip);
    setStatus(Status::idle());
}

void Ombrel::remindLater() {
    log(QStringLiteral("[Ombrel] remindLater"));
    UpdateReply reply = std::move(m_userDriver->downloadReply);
    m_userDriver->downloadReply = nullptr;
    if (reply)
        reply(UpdateChoice::dismiss);
    setStatus(Status::idle());
}

void Ombrel::tryInstallOnDeactivate() {
    log(QStringLiteral("[Ombrel] tryInstallOnDeactivate"));
    // Without a waiting install reply this does nothing beyond logging, so it can be called on
    // every deactivation.
    if (m_userDriver->installReply)
        m_userDriver->installAndRestart();
}

void Ombrel::startCheckTimeout() {
    // Cancelling first means a new check gets the full time instead of inheriting what was left of
    // the last one.
    m_checkTimeoutTimer.cancel();
    QPointer<Ombrel> self(this);
    m_checkTimeoutTimer = Clock::shared().after(
        checkTimeout,
        [self] {
            QMetaObject::invokeMethod(
                self, [self] { if (self) self->handleCheckTimeout(); }, Qt::QueuedConnection);
        },
        this);
}

void Ombrel::stopCheckTimeout() {
    m_checkTimeoutTimer.cancel();
    m_checkTimeoutTimer = {};
}

// A timeout already queued can't be recalled by cancelling the timer, so one that arrives after a
// result is dropped here. The engine's session is not ended, and a late result may still replace
// the error.
void Ombrel::handleCheckTimeout() {
    if (m_status.kind != Status::Kind::checking)
        return;
    log(QStringLiteral("[Ombrel] ❌ 檢查超時 (%1s)").arg(qint64(checkTimeout)), LogType::Error);
    setStatus(Status::error(checkTimeoutText));
    touchCheckDate();
}

// The item is captured by value because the reference need not outlive this call, while the queued
// work runs later.
void Ombrel::didFindValidUpdate(const UpdateItem &item) {
    QMetaObject::invokeMethod(
        this,
        [this, item] {
            log(QStringLiteral("[Ombrel] didFindValidUpdate: %1 (build %2)")
                    .arg(item.displayVersionString, item.versionString));
            stopCheckTimeout();
            setAvailable(item.displayVersionString, item.versionString);
            setStatus(Status::updateAvailable(item.displayVersionString));
            touchCheckDate();
        },
        Qt::QueuedConnection);
}

void Ombrel::updaterDidNotFindUpdate() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            log(QStringLiteral("[Ombrel] updaterDidNotFindUpdate"), LogType::Debug);
            stopCheckTimeout();
            setStatus(Status::upToDate());
            touchCheckDate();
        },
        Qt::QueuedConnection);
}

void Ombrel::didAbortWithError(const Error &error) {
    // Both domain and code must match, since the same number may mean something else in another
    // domain.
    const bool noUpdate = error.domain() == updateErrorDomain && error.code() == noUpdateErrCode;
    const QString message = error.message();
    QMetaObject::invokeMethod(
        this,
        [this, noUpdate, message] {
            stopCheckTimeout();
            if (noUpdate) {
                log(QStringLiteral("[Ombrel] 已是最新版本"));
                setStatus(Status::upToDate());
            } else {
                log(QStringLiteral("[Ombrel] didAbortWithError: %1").arg(message), LogType::Error);
                setStatus(Status::error(message));
            }
            touchCheckDate();
        },
        Qt::QueuedConnection);
}

void Ombrel::didFinishUpdateCycle(UpdateCheckKind, const std::optional<Error> &error) {
    const std::optional<QString> message = error ? std::optional<QString>(error->message()) : std::nullopt;
    QMetaObject::invokeMethod(
        this,
        [this, message] {
            stopCheckTimeout();
            touchCheckDate();
            // Read inside the queued work, so that delegate results queued earlier are already
            // applied. After didAbortWithError() the status is an error or up to date, and this
            // returns without replacing it.
            const Status::Kind k = m_status.kind;
            if (k != Status::Kind::idle && k != Status::Kind::checking)
                return;
            // An error is shown from idle or checking. Without one, a check that brought no other
            // result counts as up to date, while idle stays idle.
            if (message)
                setStatus(Status::error(*message));
            else if (k == Status::Kind::checking)
                setStatus(Status::upToDate());
        },
        Qt::QueuedConnection);
}

} // namespace tovi
