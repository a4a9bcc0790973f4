#pragma once

#include "Provider.h"
#include "openvpn/OpenVPNManagement.h"
#include "openvpn/OpenVPNSessionModel.h"

#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <qcoro/qcorotask.h>

class QLocalServer;
class QLocalSocket;

namespace tovi::tunneld {

// "app.tovi.openvpn": runs the `openvpn` binary as a child of the daemon and
// drives it over its management channel. The daemon listens on a 0600 Unix
// socket in the session's root-only runtime directory and openvpn connects
// to it (management-client), so no one else can reach the channel; only the
// child's own pid is accepted on it.
//
// Provider configuration: "ovpn" (the configuration with inline secrets,
// checked against the directive policy and handed to openvpn only as our own
// rendering of it), "username", "password", "pin", "otp" (stored; the start
// options of the same names win), "allowLegacyCrypto" and "allowCertExpired"
// (Bool). Credentials reach openvpn only over the management channel.
//
// Provider messages, one byte without payload:
//   0x01 → 32 bytes: counter epoch (16 raw UUID bytes), bytes received and
//          sent (u64 little-endian); a new epoch whenever openvpn restarts
//          its counters
//   0x02 → the current progress text; no reply unless openvpn is running and
//          its management channel answers (the app's liveness probe)
//   0x03 → one status word: connecting, connected, reconnecting,
//          disconnecting, disconnected or error (openvpn is never kept in a
//          hold, so "paused" does not occur)
//   0x04 → 2 bytes: the IPv4 and the IPv6 default route run through the tunnel
//   anything else → an empty reply
// DNS servers and search domains (configured or pushed) go through the
// daemon's DNS back-end while the tunnel is up. One OpenVPN tunnel per user
// runs at a time: starting another stops that user's first.
class OpenVPNProvider : public Provider {
public:
    explicit OpenVPNProvider(const DaemonOptions &options);
    QString identifier() const override { return QString::fromLatin1(kOpenVPNProviderId); }
    bool isAvailable(QString *why = nullptr) const override;
    std::optional<Error> validate(const TunnelProviderProtocol &protocol) const override;
    bool exclusive() const override { return true; }
    NetworkClaim claim(const TunnelProviderProtocol &protocol, quint32 automaticTable = 0) const override;
    std::unique_ptr<ProviderSession> createSession(const SessionParams &params) override;

private:
    DaemonOptions m_options;
};

class OpenVPNSession : public ProviderSession {
    Q_OBJECT
public:
    OpenVPNSession(const DaemonOptions &options, SessionParams params);
    ~OpenVPNSession() override;

    void start() override;
    void stop() override;
    void kill() override;
    void handleMessage(const QByteArray &message, ReplyHandler reply, ChangeCheck check, GivenUp givenUp) override;

    // Where the session keeps its files (for tests).
    QString configPath() const;
    QString managementPath() const;

private:
    void failEarly(const openvpn::Failure &f);
    void onConnection();
    void onManagementData();
    void onProcessOutput();
    void onProcessFinished(int exitCode, QProcess::ExitStatus status);
    void apply(const openvpn::SessionModel::Output &out);
    void syncState();
    void write(const QList<QByteArray> &commands);
    void terminateProcess();
    QCoro::Task<void> onConnected();
    QCoro::Task<void> finishAfterCleanup();
    std::optional<Error> failureError() const;

    DaemonOptions m_options;
    SessionParams m_params;
    openvpn::SessionModel m_model;
    openvpn::ManagementLineBuffer m_lines;
    QProcess *m_process = nullptr;
    QLocalServer *m_server = nullptr;
    QPointer<QLocalSocket> m_mgmt;
    QStringList m_output;       // last lines openvpn printed (no secrets at verb 3)
    QByteArray m_outputPartial;
    openvpn::FullTunnel m_fullTunnel;
    QStringList m_configDnsServers;
    QStringList m_configDnsSearch;
    bool m_dnsApplied = false;
    bool m_stopping = false;
    bool m_exited = false;
    bool m_terminateSent = false;
    quint64 m_connectGen = 0;
};

} // namespace tovi::tunneld
