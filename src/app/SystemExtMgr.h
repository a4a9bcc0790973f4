#pragma once

#include "base/Error.h"
#include "platform/tunnel/TunnelProtocol.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

// Whether the two tunnel providers of tovi-tunneld are usable. Activating a
// provider is the daemon handshake: the daemon must be reachable, at least
// as new as this app, and able to run the provider. Everything runs on the
// main thread.
class SystemExtMgr : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isActivated READ isActivated NOTIFY isActivatedChanged)
public:
    static inline const QString wireGuardId = QStringLiteral("app.tovi.wireguard");
    static inline const QString openVPNId = QStringLiteral("app.tovi.openvpn");

    static SystemExtMgr &shared();
    explicit SystemExtMgr(bool isDMGMode, QObject *parent = nullptr);

    bool isActivated() const { return m_isActivated; }
    // This installation ships its own tunnel daemon (see
    // bundleHasSystemExtensions()).
    bool isDMGMode() const { return m_isDMGMode; }
    bool activationSettled() const { return m_activationSettled; }
    QSet<QString> pendingIds() const { return m_pendingIds; }
    QSet<QString> activatedIds() const { return m_activatedIds; }

    // The version this app needs of the daemon (defaults to this build's
    // version for both).
    void setAppVersion(const QString &shortVersion, const QString &buildVersion);

    // Starts the handshake for one provider identifier.
    void requestActivation(const QString &identifier);

    // How to get the tunnel service running here: enabling its systemd unit
    // when that is installed, else starting the daemon by hand.
    QString approvalGuidance() const;
    // Asks the system (through polkit) to enable and start the tunnel
    // service; without an installed unit there is nothing to enable, and the
    // guidance is the outcome. The outcome is published either way.
    void openExtensionSettings();
    // What the last "Start Tunnel Service" did (under way, started, or why
    // not with what to do instead); none before the first one and once the
    // service answers again.
    const std::optional<QString> &serviceStartOutcome() const { return m_serviceStartOutcome; }
    // The systemd unit tovi-tunneld.service is installed in one of `unitDirs`.
    static bool serviceUnitInstalledIn(const QStringList &unitDirs);
    // The daemon as a command that runs it for the app in `appDir`: beside
    // it (self-contained), in the build tree's tunneld/ (a source build), in
    // the package's sbin/, else found on the system's paths; the bare name
    // as a last resort.
    static QString daemonCommandFor(const QString &appDir, bool isDMGMode);

    // What the service start command did.
    struct ServiceCommandResult {
        bool ran = false; // false: the program could not be started at all
        int exitCode = 0;
        QString errorOutput;
    };
    // pkexec's own exit codes: the user dismissed the prompt; not authorised.
    static constexpr int pkexecDismissed = 126;
    static constexpr int pkexecNotAuthorized = 127;

    // True when the directory of the running executable also holds an
    // executable `tovi-tunneld`: an unpacked self-contained installation that
    // brings its own daemon, which may not be installed or enabled as a
    // system service yet. The packaged install (app in bin/, daemon in sbin/)
    // and the build tree are not in this mode.
    static bool bundleHasSystemExtensions(const QString &appDir);
    static std::optional<QList<qint64>> parseBuildNumber(const QString &text);
    // True when `newer` is older than `existing`, or either is unparsable.
    static bool isOlderOrUnparsable(const QString &existing, const QString &newer);

Q_SIGNALS:
    void isActivatedChanged(bool activated);
    void serviceStartOutcomeChanged();

protected:
    // Runs the service start command and reports its end once; tests replace it.
    virtual void startServiceCommand(const QString &program, const QStringList &arguments,
                                     std::function<void(const ServiceCommandResult &)> done);
    // Whether the systemd unit is installed (the system's unit directories);
    // tests replace it.
    virtual bool serviceUnitInstalled() const;

private:
    QCoro::Task<void> runRequest(QString identifier, quint64 generation);
    // Answers whether the daemon may stand in for this app's build.
    bool shouldReplace(const QString &identifier, const TunnelServiceInfo &info);
    void needsUserApproval(const QString &identifier);
    void didFinish(const QString &identifier);
    void didFail(const QString &identifier, const Error &error);
    void settleIfComplete();
    QCoro::Task<void> runFallbackCheck();
    void askAgainIfNotActivated();
    void setActivated(bool on);
    void setServiceStartOutcome(const std::optional<QString> &text);
    void serviceCommandFinished(const ServiceCommandResult &result);
    QCoro::Task<void> probeService();
    void logNotActivated(const QSet<QString> &available);
    static QString bracketList(QStringList ids);

    bool m_isActivated = false;
    bool m_isDMGMode = false;
    QSet<QString> m_pendingIds;
    QSet<QString> m_activatedIds;
    const QSet<QString> m_requiredIds{wireGuardId, openVPNId};
    bool m_activationSettled = false;
    QSet<QString> m_downgradeRejectedIds;

    QString m_appShortVersion;
    QString m_appBuildVersion;
    std::optional<QString> m_serviceStartOutcome;
    QMetaObject::Connection m_serviceReturn;
    QMetaObject::Connection m_serviceAnswer;
    QHash<QString, quint64> m_generations; // latest request per identifier
    quint64 m_batch = 0;                   // bumped by every request
};

} // namespace tovi
