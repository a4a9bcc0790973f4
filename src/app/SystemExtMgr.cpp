/*
 * Finds out whether the tunnel daemon can run both VPN providers, and helps the user start it.
 * requestActivation() marks a provider as pending and queues runRequest(), which asks the daemon
 * for its version and providers; when the last pending entry is gone, settleIfComplete() publishes
 * success or lets runFallbackCheck() decide. Answers arrive after suspensions, so a generation per
 * provider and a batch number for all of them weed out stale ones. Separately,
 * openExtensionSettings() starts the systemd unit through pkexec and keeps a text about the
 * outcome, which is cleared when the service answers again.
 */
#include "app/SystemExtMgr.h"

#include "base/Shared.h"
#include "platform/vpn/VpnPreferences.h"
#include "storage/AppLogger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>

namespace tovi {

SystemExtMgr &SystemExtMgr::shared() {
    return SharedInstances::get<SystemExtMgr>([] {
        // The mode is fixed when the instance is created: it is on when an executable daemon lies
        // beside the application.
        return std::make_unique<SystemExtMgr>(bundleHasSystemExtensions(QCoreApplication::applicationDirPath()));
    });
}

SystemExtMgr::SystemExtMgr(bool isDMGMode, QObject *parent)
    : QObject(parent), m_isDMGMode(isDMGMode), m_appShortVersion(QStringLiteral(TOVI_VERSION)),
      m_appBuildVersion(QStringLiteral(TOVI_VERSION)) {}

// Only the build version takes part in the comparison with the daemon; the short one is just
// logged. An activation that has already settled is not judged again, so set both before the first
// request.
void SystemExtMgr::setAppVersion(const QString &shortVersion, const QString &buildVersion) {
    m_appShortVersion = shortVersion;
    m_appBuildVersion = buildVersion;
}

bool SystemExtMgr::bundleHasSystemExtensions(const QString &appDir) {
    if (appDir.isEmpty())
        return false;
    const QFileInfo daemon(appDir + QStringLiteral("/tovi-tunneld"));
    return daemon.isFile() && daemon.isExecutable();
}

// Accepts one to four dot-separated groups of ASCII digits. Empty groups are kept by the split so
// that "1..2" and "" are rejected rather than shortened; "1.2-beta" and "1.2.3.4.5" are rejected
// too.
std::optional<QList<qint64>> SystemExtMgr::parseBuildNumber(const QString &text) {
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.isEmpty() || parts.size() > 4)
        return std::nullopt;
    QList<qint64> out;
    for (const QString &p : parts) {
        // Nine digits reach at most 999999999, so the conversion below cannot overflow.
        if (p.isEmpty() || p.size() > 9)
            return std::nullopt;
        for (QChar c : p)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        out.append(p.toLongLong());
    }
    return out;
}

// The verdict is about `newer`: true when it is lower than `existing`, or when either text cannot
// be parsed, so that callers refuse in doubt. Groups compare as numbers: "1.9" offered over "1.10"
// is older, because 9 < 10.
bool SystemExtMgr::isOlderOrUnparsable(const QString &existing, const QString &newer) {
    auto a = parseBuildNumber(existing);
    auto b = parseBuildNumber(newer);
    if (!a || !b)
        return true;
    const qsizetype n = std::max(a->size(), b->size());
    // Missing groups count as zero: "1.2" becomes 1, 2, 0 and equals "1.2.0".
    a->resize(n, 0);
    b->resize(n, 0);
    for (qsizetype i = 0; i < n; ++i)
        if ((*a)[i] != (*b)[i])
            return (*b)[i] < (*a)[i];
    return false;
}

void SystemExtMgr::requestActivation(const QString &identifier) {
    // An activation that settled while the service was away or silent is
    // asked again once it answers: nothing else would ask.
    if (!m_serviceAnswer)
        m_serviceAnswer = connect(&VpnPreferences::shared(), &VpnPreferences::serviceAvailabilityChanged, this,
                                  [this](bool available) {
                                      if (available)
                                          askAgainIfNotActivated();
                                  });
    m_activationSettled = false;
    // Raised by every request, so a fallback check still waiting for its answer sees that it is
    // out of date and leaves the result to the new batch.
    ++m_batch;
    m_downgradeRejectedIds.remove(identifier);
    m_pendingIds.insert(identifier);
    // Asking twice for one provider leaves a single pending entry but two queued runs. The first
    // carries generation 1, finds 2 stored and steps aside; only the second may settle the entry.
    const quint64 generation = ++m_generations[identifier];
    // Answers always arrive later on the main thread, never inside this call,
    // so a batch of requests is complete before the first one settles.
    QMetaObject::invokeMethod(
        this, [this, identifier, generation] { QCoro::connect(runRequest(identifier, generation), this, [] {}); },
        Qt::QueuedConnection);
}

// Unless the object is gone or the request was superseded, each way out must take the identifier
// off the pending set and reach settleIfComplete(). A leftover entry would keep the batch open and
// also stop askAgainIfNotActivated(). The parameters are taken by value because they have to
// outlive the suspension.
QCoro::Task<void> SystemExtMgr::runRequest(QString identifier, quint64 generation) {
    QPointer<SystemExtMgr> self(this);
    std::optional<TunnelServiceInfo> info;
    std::optional<Error> failure;
    try {
        info = co_await VpnPreferences::shared().serviceInfo();
    } catch (const Error &e) {
        failure = e;
    } catch (const std::exception &e) {
        failure = Error(QStringLiteral("app.tovi.vpn"), vpnerr::serviceUnavailable, QString::fromUtf8(e.what()),
                        errorTypeName(e));
    }
    // The object can be destroyed during the wait; no member may be touched before this test.
    if (!self)
        co_return;
    if (m_generations.value(identifier) != generation) {
        // A newer request for the same provider owns the pending entry.
        AppLogger::info(QStringLiteral("[SystemExtMgr] Request superseded: ") + identifier);
        co_return;
    }
    if (failure) {
        if (failure->domain() == QLatin1String(vpnerr::domain) && failure->code() == vpnerr::permissionDenied) {
            // Not a failed installation: the user has to act. The daemon
            // will not answer differently later, so the request ends here.
            needsUserApproval(identifier);
            m_activatedIds.remove(identifier);
            m_pendingIds.remove(identifier);
            settleIfComplete();
            co_return;
        }
        didFail(identifier, *failure);
        co_return;
    }
    if (!shouldReplace(identifier, *info)) {
        m_pendingIds.remove(identifier);
        settleIfComplete();
        co_return;
    }
    // An acceptable version is not enough: the daemon must also list this provider.
    if (!info->providers.contains(identifier)) {
        didFail(identifier, vpnerr::make(vpnerr::serviceUnavailable,
                                         QStringLiteral("the tunnel service cannot run this provider")));
        co_return;
    }
    didFinish(identifier);
}

// Does nothing while requests are pending, so a service that comes back in the middle of a batch
// does not start a second one.
void SystemExtMgr::askAgainIfNotActivated() {
    if (m_isActivated || !m_pendingIds.isEmpty())
        return;
    AppLogger::info(QStringLiteral("[SystemExtMgr] Tunnel service answered; submitting activation requests again..."));
    for (const QString &id : {wireGuardId, openVPNId})
        requestActivation(id);
}

bool SystemExtMgr::shouldReplace(const QString &identifier, const TunnelServiceInfo &info) {
    // The app's build is what is installed; the daemon is offered in its
    // place and must not be older. The same build replaces nothing.
    if (info.version == m_appBuildVersion)
        return true;
    AppLogger::info(QStringLiteral("[SystemExtMgr] Replacement request: %1 v%2(%3)→v%4(%5)")
                        .arg(identifier, m_appShortVersion, m_appBuildVersion, info.version, info.version));
    if (isOlderOrUnparsable(m_appBuildVersion, info.version)) {
        AppLogger::warning(QStringLiteral("[SystemExtMgr] Refusing to replace %1 with an older or unparsable build")
                               .arg(identifier));
        // App build 1.4.0 and daemon 1.3.9 end here. The entry makes runFallbackCheck() give up
        // without asking the daemon again, and stays until the provider is requested anew.
        m_downgradeRejectedIds.insert(identifier);
        return false;
    }
    return true;
}

void SystemExtMgr::needsUserApproval(const QString &identifier) {
    AppLogger::warning(QStringLiteral("[SystemExtMgr] User approval required: ") + identifier);
    AppLogger::warning(QStringLiteral("[SystemExtMgr] ") + approvalGuidance());
}

void SystemExtMgr::didFinish(const QString &identifier) {
    AppLogger::info(QStringLiteral("[SystemExtMgr] Activated: ") + identifier);
    m_activatedIds.insert(identifier);
    // The entry has to go before settleIfComplete(), which returns at once while anything is
    // pending.
    m_pendingIds.remove(identifier);
    settleIfComplete();
}

void SystemExtMgr::didFail(const QString &identifier, const Error &error) {
    AppLogger::error(QStringLiteral("[SystemExtMgr] Installation failed: %1 - %2").arg(identifier, errDesc(error)));
    m_activatedIds.remove(identifier);
    m_pendingIds.remove(identifier);
    settleIfComplete();
}

// Closes a batch once the last provider is through. The two sets must match exactly; otherwise the
// fallback check has the final word, and until it is done the activation stays unsettled.
void SystemExtMgr::settleIfComplete() {
    if (!m_pendingIds.isEmpty())
        return;
    if (m_activatedIds == m_requiredIds) {
        setActivated(true);
        m_activationSettled = true;
        AppLogger::info(QStringLiteral("[SystemExtMgr] All system extensions activated"));
        return;
    }
    QCoro::connect(runFallbackCheck(), this, [] {});
}

QCoro::Task<void> SystemExtMgr::runFallbackCheck() {
    if (!m_downgradeRejectedIds.isEmpty()) {
        setActivated(false);
        m_activationSettled = true;
        QStringList ids(m_downgradeRejectedIds.begin(), m_downgradeRejectedIds.end());
        AppLogger::warning(QStringLiteral("[SystemExtMgr] System extension downgrade rejected: ") + bracketList(ids));
        co_return;
    }
    // Saved configurations from an earlier run prove nothing about the
    // daemon now; ask it again instead.
    QPointer<SystemExtMgr> self(this);
    // If this is 4 and a request raises m_batch to 5 during the wait, the answer belongs to an old
    // question and is dropped below.
    const quint64 batch = m_batch;
    std::optional<TunnelServiceInfo> info;
    std::optional<QString> failure;
    try {
        info = co_await VpnPreferences::shared().serviceInfo();
    } catch (const std::exception &e) {
        failure = errDesc(e);
    }
    if (!self || batch != m_batch)
        co_return; // a newer batch started meanwhile and settles itself
    if (failure) {
        AppLogger::warning(QStringLiteral("[SystemExtMgr] Fallback check failed: ") + *failure);
        setActivated(false);
        m_activationSettled = true;
        logNotActivated({});
        co_return;
    }
    // A daemon that is older or has an unparsable version leaves this set empty, whatever
    // providers it lists.
    QSet<QString> available;
    if (!isOlderOrUnparsable(m_appBuildVersion, info->version))
        for (const QString &p : info->providers)
            available.insert(p);
    if (available.contains(wireGuardId) && available.contains(openVPNId)) {
        setActivated(true);
        m_activationSettled = true;
        AppLogger::info(QStringLiteral("[SystemExtMgr] Fallback check: Extensions available (wg=true ovpn=true)"));
        co_return;
    }
    setActivated(false);
    m_activationSettled = true;
    logNotActivated(available);
}

// Names the required providers that neither their own request nor the fallback check found usable.
// After a failed check the argument is empty, so only the requests count.
void SystemExtMgr::logNotActivated(const QSet<QString> &available) {
    QStringList missing;
    for (const QString &id : m_requiredIds)
        if (!m_activatedIds.contains(id) && !available.contains(id))
            missing << id;
    AppLogger::warning(QStringLiteral("[SystemExtMgr] System extensions not activated: ") + bracketList(missing));
}

// The identifiers come from sets, which have no fixed order; sorting the by-value copy keeps log
// lines comparable. The identifiers b and a give ["a", "b"].
QString SystemExtMgr::bracketList(QStringList ids) {
    ids.sort();
    QStringList quoted;
    for (const QString &id : ids)
        quoted << QLatin1Char('"') + id + QLatin1Char('"');
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// The flag is stored before the signal goes out, so a slot reads the new value, and setting the
// same value again notifies nobody.
void SystemExtMgr::setActivated(bool on) {
    if (m_isActivated == on)
        return;
    m_isActivated = on;
    Q_EMIT isActivatedChanged(on);
}

QString SystemExtMgr::approvalGuidance() const {
    if (serviceUnitInstalled())
        return tr("Enable and start the tunnel service as root: sudo systemctl enable --now tovi-tunneld.service");
    return tr("Start the tunnel service as root: sudo %1")
        .arg(daemonCommandFor(QCoreApplication::applicationDirPath(), m_isDMGMode));
}

// Builds the path shown to the user, from the most specific place to the least: beside the
// application, in the neighbouring directories, in the system directories, then along PATH. If
// nothing is found the bare name is returned, so the guidance still shows a command.
QString SystemExtMgr::daemonCommandFor(const QString &appDir, bool isDMGMode) {
    const QString name = QStringLiteral("tovi-tunneld");
    auto executable = [](const QString &path) {
        const QFileInfo f(path);
        return f.isFile() && f.isExecutable();
    };
    // Not checked again here: shared() turns this mode on only after finding the executable in
    // that directory.
    if (isDMGMode)
        return appDir + QLatin1Char('/') + name;
    if (!appDir.isEmpty()) {
        for (const QString &dir : {QStringLiteral("/../tunneld/"), QStringLiteral("/../sbin/")}) {
            // cleanPath() folds the "..": from /opt/tovi/bin the second candidate is
            // /opt/tovi/sbin/tovi-tunneld.
            const QString path = QDir::cleanPath(appDir + dir + name);
            if (executable(path))
                return path;
        }
    }
    // sudo searches its own secure path, which may lack the directory.
    QString found = QStandardPaths::findExecutable(
        name, {QStringLiteral("/usr/local/sbin"), QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(name);
    return found.isEmpty() ? name : found;
}

void SystemExtMgr::openExtensionSettings() {
    // An outcome stands until the service answers again.
    if (!m_serviceReturn)
        m_serviceReturn = connect(&VpnPreferences::shared(), &VpnPreferences::serviceAvailabilityChanged, this,
                                  [this](bool available) {
                                      if (available)
                                          setServiceStartOutcome(std::nullopt);
                                  });
    // Without the unit file systemctl has nothing to enable, so the user gets the manual command
    // instead of a pointless authorization prompt.
    if (!serviceUnitInstalled()) {
        AppLogger::warning(QStringLiteral("[SystemExtMgr] tovi-tunneld.service is not installed. ") + approvalGuidance());
        setServiceStartOutcome(tr("The tunnel service is not installed as a system service.") + QLatin1Char(' ') +
                               approvalGuidance());
        return;
    }
    AppLogger::info(QStringLiteral("[SystemExtMgr] Starting tovi-tunneld.service"));
    // Must be set before the command starts: a program that cannot be launched may report back
    // from inside the start call, and this text would then overwrite the failure.
    setServiceStartOutcome(tr("Starting the tunnel service..."));
    QPointer<SystemExtMgr> self(this);
    // pkexec asks the user for authorization, and "enable --now" both starts the unit and has it
    // start at boot. The answer can take as long as the prompt stays open, hence the guarded
    // pointer in the callback.
    startServiceCommand(QStringLiteral("pkexec"),
                        {QStringLiteral("systemctl"), QStringLiteral("enable"), QStringLiteral("--now"),
                         QStringLiteral("tovi-tunneld.service")},
                        [self](const ServiceCommandResult &result) {
                            if (self)
                                self->serviceCommandFinished(result);
                        });
}

void SystemExtMgr::serviceCommandFinished(const ServiceCommandResult &result) {
    if (result.ran && result.exitCode == 0) {
        AppLogger::success(QStringLiteral("[SystemExtMgr] tovi-tunneld.service started"));
        setServiceStartOutcome(tr("The tunnel service was started."));
        // Asked at once rather than at the client's next retry.
        if (m_isDMGMode) {
            requestActivation(wireGuardId);
            requestActivation(openVPNId);
        } else {
            QCoro::connect(probeService(), this, [] {});
        }
        return;
    }
    // The order matters. Without a launched process the exit code means nothing, and pkexec's own
    // codes get a plain text before the error output is considered. Trimming comes before taking
    // the last line, since "a\nb\n" would otherwise yield an empty text instead of "b".
    QString why;
    if (!result.ran)
        why = tr("pkexec is not available");
    else if (result.exitCode == pkexecDismissed)
        why = tr("the request was dismissed");
    else if (result.exitCode == pkexecNotAuthorized)
        why = tr("permission was not granted");
    else if (const QString last = result.errorOutput.trimmed().section(QLatin1Char('\n'), -1); !last.isEmpty())
        why = last;
    else
        why = tr("systemctl ended with code %1").arg(result.exitCode);
    AppLogger::error(QStringLiteral("[SystemExtMgr] tovi-tunneld.service not started: ") + why);
    setServiceStartOutcome(tr("The tunnel service could not be started: %1.").arg(why) + QLatin1Char(' ') +
                           approvalGuidance());
}

// Makes contact only; the answer is discarded. Nothing after the await touches the object, so no
// guarded pointer is needed here.
QCoro::Task<void> SystemExtMgr::probeService() {
    try {
        co_await VpnPreferences::shared().serviceInfo();
    } catch (const std::exception &) {
        // The banner stays; the client keeps retrying.
    }
}

// Nothing clears the text. Repeating the current value emits no signal.
void SystemExtMgr::setServiceStartOutcome(const std::optional<QString> &text) {
    if (m_serviceStartOutcome == text)
        return;
    m_serviceStartOutcome = text;
    Q_EMIT serviceStartOutcomeChanged();
}

// Shows only that a unit file is present, not that it is enabled or running. A symbolic link
// counts only if its target exists.
bool SystemExtMgr::serviceUnitInstalledIn(const QStringList &unitDirs) {
    for (const QString &dir : unitDirs)
        if (QFileInfo::exists(dir + QStringLiteral("/tovi-tunneld.service")))
            return true;
    return false;
}

// Covers the systemd directories for the administrator's, runtime and packaged units; one hit is
// enough.
bool SystemExtMgr::serviceUnitInstalled() const {
    return serviceUnitInstalledIn({QStringLiteral("/etc/systemd/system"), QStringLiteral("/run/systemd/system"),
                                   QStringLiteral("/usr/local/lib/systemd/system"),
                                   QStringLiteral("/usr/lib/systemd/system"), QStringLiteral("/lib/systemd/system")});
}

// Runs the program without blocking and calls `done` at most once. Both handlers share one
// function object and empty it before the call, so a later signal finds nothing left to report.
// The process is a child of this object and goes with it.
void SystemExtMgr::startServiceCommand(const QString &program, const QStringList &arguments,
                                       std::function<void(const ServiceCommandResult &)> done) {
    auto *process = new QProcess(this);
    auto report = std::make_shared<std::function<void(const ServiceCommandResult &)>>(std::move(done));
    connect(process, &QProcess::finished, this, [process, report](int exitCode, QProcess::ExitStatus status) {
        // The exit code is valid only after a normal exit; a crash is reported as -1.
        const ServiceCommandResult r{true, status == QProcess::NormalExit ? exitCode : -1,
                                     QString::fromLocal8Bit(process->readAllStandardError())};
        process->deleteLater();
        if (*report)
            std::exchange(*report, {})(r);
    });
    connect(process, &QProcess::errorOccurred, this, [process, report](QProcess::ProcessError error) {
        // Other errors, such as a crash, are followed by finished(), which reports them. After a
        // failed start finished() never comes, so this handler has to report and release the
        // process.
        if (error != QProcess::FailedToStart)
            return;
        process->deleteLater();
        if (*report)
            std::exchange(*report, {})(ServiceCommandResult{false, -1, process->errorString()});
    });
    // Started last, because a failed start can be signalled during this very call and both
    // handlers must already be connected.
    process->start(program, arguments);
}

} // namespace tovi
