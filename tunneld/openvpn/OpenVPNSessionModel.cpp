/*
 * Decides what an openvpn session is doing, and what to tell openvpn next, without any input or
 * output of its own. The caller reports events (channel ready, message, stop request, process
 * exit), and the model updates its phase, progress text and failure. For the first two it also
 * returns an Output with commands to send and flags to act on. Once the phase is Failed or
 * Disconnected, later messages, stop requests and exits change nothing, so the first verdict
 * stands.
 */
#include "openvpn/OpenVPNSessionModel.h"

#include "openvpn/OpenVPNClientConfig.h"

#include <QtEndian>

namespace tovi::openvpn {

// Built once, on the first call. A new progress text has to be added here by hand to be part of
// the list.
const QStringList &progress::all() {
    static const QStringList list = {
        initializing, parsingConfig, connectingToServer, waitingForServer, authenticating, gettingConfig,
        assigningIp, settingRoutes, connected, reconnecting, authFailed, disconnecting, disconnected,
        connectionTimeout, transportError, tunnelError, respondingToChallenge, configParseFailed, serverError,
        missingConfig, clientInitFailed,
    };
    return list;
}

// Several codes share a text: a refused password and a missing second factor both show as
// authFailed. Codes without a case, such as ProcessFailed, fall to clientInitFailed.
QString progressForFailure(int code) {
    switch (code) {
    case ConfigParseFailed:
        return progress::configParseFailed;
    case ConfigMissing:
        return progress::missingConfig;
    case ConnectTimeout:
    case PingTimeout:
        return progress::connectionTimeout;
    case AuthFailed:
    case SecondFactorRequired:
        return progress::authFailed;
    case ServerError:
        return progress::serverError;
    case ServerDisconnected:
        return progress::disconnected;
    case TunnelSetupFailed:
        return progress::tunnelError;
    case CertificateRefused:
        return progress::transportError;
    default:
        return progress::clientInitFailed;
    }
}

// Maps the reason openvpn gives for a restart or exit to a failure, by exact match. An empty or
// unlisted reason gives nothing, and the caller then judges by other signs: "ping-exit" becomes
// PingTimeout, while "SIGTERM" is no failure by itself.
std::optional<Failure> failureForReason(const QString &reason) {
    if (reason == QLatin1String("ping-restart") || reason == QLatin1String("ping-exit"))
        return Failure{PingTimeout, QStringLiteral("The server stopped answering (%1)").arg(reason)};
    if (reason == QLatin1String("tls-error"))
        return Failure{ConnectTimeout, QStringLiteral("The TLS handshake with the server failed or timed out")};
    if (reason == QLatin1String("connection-reset") || reason == QLatin1String("server-pushed-connection-reset")
        || reason == QLatin1String("exit-with-notification") || reason == QLatin1String("connection-reset-inactive"))
        return Failure{ServerDisconnected, QStringLiteral("The server ended the session (%1)").arg(reason)};
    if (reason == QLatin1String("server-pushed-halt"))
        return Failure{ServerError, QStringLiteral("The server told the client to stop")};
    if (reason == QLatin1String("auth-failure"))
        return Failure{AuthFailed, QStringLiteral("The server refused the credentials")};
    return std::nullopt;
}

SessionModel::SessionModel(Credentials creds) : m_creds(std::move(creds)) {}

QString SessionModel::statusWord() const {
    switch (m_phase) {
    case Phase::Starting:
        return QStringLiteral("connecting");
    case Phase::Connecting:
        return QStringLiteral("connecting");
    case Phase::Connected:
        return QStringLiteral("connected");
    case Phase::Reconnecting:
        return QStringLiteral("reconnecting");
    case Phase::Disconnecting:
        return QStringLiteral("disconnecting");
    case Phase::Disconnected:
        return QStringLiteral("disconnected");
    case Phase::Failed:
        return QStringLiteral("error");
    }
    return QStringLiteral("error");
}

// Reports a change only when there is one. A second CONNECTED in a row therefore does not set
// connectedNow again, but one that follows a restart does, and the session then reads routes and
// DNS anew. Callers that have no Output to fill pass null.
void SessionModel::setPhase(Phase p, Output *out) {
    if (m_phase == p)
        return;
    m_phase = p;
    if (out) {
        out->phaseChanged = true;
        if (p == Phase::Connected)
            out->connectedNow = true;
    }
}

// The first failure is kept, because later ones tend to be its consequences. The progress text is
// taken from the kept failure and not from the code passed in, so the two agree.
void SessionModel::failWith(int code, const QString &message, Output *out) {
    if (!m_failure)
        m_failure = Failure{code, message};
    m_progress = progressForFailure(m_failure->code);
    setPhase(Phase::Failed, out);
    if (out)
        out->stopProcess = true;
}

void SessionModel::fail(Failure f) {
    failWith(f.code, f.message, nullptr);
}

// "hold release" has to be last: openvpn waits in the hold until then, so the state changes and
// the log line with the pushed options cannot pass before reporting is switched on.
SessionModel::Output SessionModel::onManagementReady() {
    Output out;
    // Real-time state, the log (for what the server pushes) and a byte count
    // every second; then leave the hold.
    out.commands = {"state on\n", "log on\n", "bytecount 1\n", "hold release\n"};
    // Only the starting phase moves on, so a failure recorded earlier is not overwritten.
    if (m_phase == Phase::Starting)
        setPhase(Phase::Connecting, &out);
    return out;
}

// Handles one parsed line and returns what the session should do about it. Most messages only
// update the progress text or counters; a phase change or failure also sets flags in the Output.
SessionModel::Output SessionModel::onMessage(const ManagementMessage &m) {
    using T = ManagementMessage::Type;
    Output out;
    if (m_phase == Phase::Failed || m_phase == Phase::Disconnected)
        return out;
    switch (m.type) {
    case T::Hold:
        // openvpn holds at start and before each restart; we never want it to wait.
        out.commands.append("hold release\n");
        break;
    case T::Log:
        // The pushed options are learned from openvpn's own log line. They are appended, so a push
        // spread over several lines adds up, and RECONNECTING empties the list before the next
        // one.
        if (m.text.contains(QLatin1String("PUSH_REPLY,")))
            m_pushed += pushedOptionsFromLog(m.text);
        break;
    case T::ByteCount:
        // Counters that go down mean openvpn began counting again: 5000 bytes in followed by 120
        // gives a new epoch, so a reader can tell a restart from traffic. Equal values keep the
        // epoch.
        if (m.bytesIn < m_in || m.bytesOut < m_out)
            m_epoch = QUuid::createUuid();
        m_in = m.bytesIn;
        m_out = m.bytesOut;
        break;
    case T::State: {
        const QString &s = m.stateName;
        // After a stop request the phase no longer follows openvpn. A CONNECTED already on its way
        // would otherwise turn Disconnecting back into Connected.
        if (m_stopRequested) {
            if (s == QLatin1String("EXITING"))
                m_progress = progress::disconnecting;
            break;
        }
        if (s == QLatin1String("CONNECTING") || s == QLatin1String("RESOLVE") || s == QLatin1String("TCP_CONNECT"))
            m_progress = progress::connectingToServer;
        else if (s == QLatin1String("WAIT"))
            m_progress = progress::waitingForServer;
        else if (s == QLatin1String("AUTH") || s == QLatin1String("AUTH_PENDING"))
            m_progress = m_answeredChallenge ? progress::respondingToChallenge : progress::authenticating;
        else if (s == QLatin1String("GET_CONFIG"))
            m_progress = progress::gettingConfig;
        else if (s == QLatin1String("ASSIGN_IP"))
            m_progress = progress::assigningIp;
        else if (s == QLatin1String("ADD_ROUTES"))
            m_progress = progress::settingRoutes;
        else if (s == QLatin1String("CONNECTED")) {
            m_progress = progress::connected;
            m_everConnected = true;
            // A login that worked clears what belonged to the attempts before it. If m_lastReason
            // stayed, an old "ping-restart" would be given as the cause when the process ends much
            // later.
            m_challenge.reset();
            m_answeredChallenge = false;
            m_lastReason.clear();
            setPhase(Phase::Connected, &out);
            break;
        } else if (s == QLatin1String("RECONNECTING")) {
            // Kept because openvpn may exit without an EXITING message; onProcessExited() then
            // explains the end with this reason.
            m_lastReason = m.detail;
            m_pushed.clear();
            if (m.detail == QLatin1String("auth-failure")) {
                // With a dynamic challenge pending, openvpn restarts and asks again.
                if (!m_challenge)
                    failWith(AuthFailed, QStringLiteral("The server refused the credentials"), &out);
                break;
            }
            // The server's order to halt is final here, although openvpn itself reports a restart.
            if (m.detail == QLatin1String("server-pushed-halt")) {
                failWith(ServerError, QStringLiteral("The server told the client to stop"), &out);
                break;
            }
            // A failed handshake or a silent server shows in the progress text only. openvpn tries
            // again by itself, so this is not yet a failure.
            if (m.detail == QLatin1String("tls-error"))
                m_progress = progress::transportError;
            else if (m.detail == QLatin1String("ping-restart"))
                m_progress = progress::connectionTimeout;
            else
                m_progress = progress::reconnecting;
            // Before the first successful connect a restart is still part of connecting;
            // reconnecting is reported only for a tunnel that was up.
            setPhase(m_everConnected ? Phase::Reconnecting : Phase::Connecting, &out);
            break;
        } else if (s == QLatin1String("EXITING")) {
            // An exit for a listed reason is a failure right away. Any other only moves to
            // Disconnecting, and onProcessExited() settles the result from the exit code.
            m_lastReason = m.detail;
            if (auto f = failureForReason(m.detail))
                failWith(f->code, f->message, &out);
            else {
                m_progress = progress::disconnecting;
                setPhase(Phase::Disconnecting, &out);
            }
            break;
        }
        // Reached by the states on the way up. During a restart the phase stays Reconnecting, so
        // CONNECTING or WAIT changes only the text until CONNECTED arrives.
        if (m_phase == Phase::Starting)
            setPhase(Phase::Connecting, &out);
        break;
    }
    case T::PasswordNeeded: {
        // The pending challenge is passed in so that the reply can answer it in place of the plain
        // login.
        const AuthReply reply = answerCredentialRequest(m_creds, m, m_challenge);
        switch (reply.outcome) {
        case AuthReply::Outcome::Send:
            out.commands.append(reply.commands());
            // Remembered so that the AUTH state that follows shows the challenge text and not the
            // plain authenticating one.
            m_answeredChallenge = reply.answersChallenge;
            if (reply.answersChallenge)
                m_progress = progress::respondingToChallenge;
            // A challenge is answered once. Clearing it also means that a following "auth-failure"
            // restart counts as a real refusal.
            m_challenge.reset();
            break;
        case AuthReply::Outcome::MissingSecondFactor:
            failWith(SecondFactorRequired, QStringLiteral("The server asks for a PIN or one-time code"), &out);
            break;
        case AuthReply::Outcome::MissingCredentials:
            failWith(AuthFailed, m.requestType == QLatin1String("Private Key")
                                     ? QStringLiteral("The private key is encrypted and no passphrase was given")
                                     : QStringLiteral("The server asks for a user name and password and none were given"),
                     &out);
            break;
        case AuthReply::Outcome::Unsendable:
            failWith(AuthFailed, QStringLiteral("The credentials hold a line break or are too long to pass to openvpn"), &out);
            break;
        case AuthReply::Outcome::Unsupported:
            failWith(AuthFailed, QStringLiteral("openvpn asked for credentials of an unsupported kind"), &out);
            break;
        }
        break;
    }
    case T::PasswordFailed:
        // The challenge comes inside a failed login. Storing it keeps the "auth-failure" restart
        // that follows from ending the session, and the next credential request is then answered
        // with it.
        if (m.dynamicChallenge) {
            m_challenge = m.dynamicChallenge;
            m_progress = progress::respondingToChallenge;
        } else if (m.requestType == QLatin1String("Private Key")) {
            failWith(AuthFailed, QStringLiteral("The private key passphrase was refused"), &out);
        } else if (m.requestType == QLatin1String("Auth") || m.requestType.isEmpty()) {
            failWith(AuthFailed, QStringLiteral("The server refused the credentials"), &out);
        } else {
            failWith(AuthFailed, QStringLiteral("The server refused the login: %1").arg(m.requestType.left(200)), &out);
        }
        break;
    case T::NeedOk:
    case T::NeedStr:
        // Token insertion and free-text prompts have no one to answer them.
        failWith(ProcessFailed, QStringLiteral("openvpn asked for an interactive confirmation (%1)").arg(m.requestType.left(100)), &out);
        break;
    case T::Fatal: {
        // The order of the tests matters: an options error about a "route" line also holds the
        // word "route", and must be reported as a configuration error and not as a failed tunnel
        // setup. The text is cut to 300 characters for the message.
        const QString t = m.text;
        if (t.contains(QLatin1String("Options error"), Qt::CaseInsensitive))
            failWith(ConfigParseFailed, QStringLiteral("openvpn refused the configuration: %1").arg(t.left(300)), &out);
        else if (t.contains(QLatin1String("TUN"), Qt::CaseInsensitive) || t.contains(QLatin1String("ifconfig"), Qt::CaseInsensitive)
                 || t.contains(QLatin1String("route"), Qt::CaseInsensitive))
            failWith(TunnelSetupFailed, QStringLiteral("openvpn could not set up the tunnel: %1").arg(t.left(300)), &out);
        else
            failWith(ProcessFailed, QStringLiteral("openvpn stopped: %1").arg(t.left(300)), &out);
        break;
    }
    // Replies to our own commands and plain information need no reaction.
    default:
        break;
    }
    return out;
}

// Leaves a finished or failed model alone, so that stopping after a failure does not hide it.
void SessionModel::onStopRequested() {
    if (m_phase == Phase::Failed || m_phase == Phase::Disconnected)
        return;
    m_stopRequested = true;
    m_progress = progress::disconnecting;
    setPhase(Phase::Disconnecting, nullptr);
}

// Gives the end of the process its meaning, from the surest sign to the weakest: a requested stop,
// an options error in the output, the last reason openvpn gave, then the exit code. A requested
// stop counts as a normal end even if openvpn crashed on the way.
void SessionModel::onProcessExited(int exitCode, bool crashed, const QStringList &output) {
    if (m_phase == Phase::Failed || m_phase == Phase::Disconnected)
        return;
    if (m_stopRequested) {
        m_progress = progress::disconnected;
        setPhase(Phase::Disconnected, nullptr);
        return;
    }
    // openvpn reads its options before it connects to the management channel, so such an error may
    // show up only in the printed output.
    for (const QString &line : output) {
        if (line.contains(QLatin1String("Options error"))) {
            failWith(ConfigParseFailed, QStringLiteral("openvpn refused the configuration"), nullptr);
            return;
        }
    }
    if (auto f = failureForReason(m_lastReason)) {
        failWith(f->code, f->message, nullptr);
        return;
    }
    // Exit code 0 is enough only after an announced exit. If openvpn ends with 0 while still
    // connecting, that is reported as an unexpected end with exit code 0.
    if (m_phase == Phase::Disconnecting && !crashed && exitCode == 0) {
        m_progress = progress::disconnected;
        setPhase(Phase::Disconnected, nullptr);
        return;
    }
    failWith(ProcessFailed, crashed ? QStringLiteral("openvpn crashed")
                                    : QStringLiteral("openvpn ended unexpectedly (exit code %1)").arg(exitCode),
             nullptr);
}

// The epoch takes 16 bytes and each counter 8, so the reply is 32 bytes long. The byte order is
// fixed by the conversion and does not depend on the machine.
QByteArray SessionModel::countersReply() const {
    QByteArray out = m_epoch.toRfc4122();
    char buf[8];
    qToLittleEndian<quint64>(m_in, buf);
    out.append(buf, 8);
    qToLittleEndian<quint64>(m_out, buf);
    out.append(buf, 8);
    return out;
}

// Tells for each address family whether the routes cover all destinations. A default route can
// also be set as two halves, which leave the original one in place but win over it by being more
// specific, so both halves must be present: one /1 route alone gives false. The comparison is on
// exact text, so the lists must use these spellings.
FullTunnel fullTunnelFromRoutes(const QStringList &v4, const QStringList &v6) {
    FullTunnel t;
    auto has = [](const QStringList &l, const char *s) { return l.contains(QLatin1String(s)); };
    t.ipv4 = has(v4, "default") || has(v4, "0.0.0.0/0") || (has(v4, "0.0.0.0/1") && has(v4, "128.0.0.0/1"));
    // openvpn's IPv6 redirect covers the global unicast range (2000::/3, or
    // 2000::/4 with 3000::/4) rather than ::/0.
    t.ipv6 = has(v6, "default") || has(v6, "::/0") || (has(v6, "::/1") && has(v6, "8000::/1")) || has(v6, "2000::/3")
        || has(v6, "::/3") || (has(v6, "2000::/4") && has(v6, "3000::/4"));
    return t;
}

} // namespace tovi::openvpn
