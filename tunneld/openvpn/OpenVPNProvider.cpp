/*
 * Runs one openvpn child process for each session and turns what it says into session states,
 * errors and DNS settings. start() writes the configuration, opens the management socket and
 * launches the child. Each line that then arrives goes through the line buffer and the parser to
 * the session model, and apply() carries out what the model returns: commands to write,
 * post-connect work or a stop. Work that waits in a coroutine is tied to m_connectGen, which moves
 * on at each connect, terminate and exit, so stale work can notice that it is stale. A session
 * ends through finish(), with the model's failure as its error if there is one.
 */
#include "openvpn/OpenVPNProvider.h"

#include "Dns.h"
#include "Exec.h"
#include "openvpn/OpenVPNClientConfig.h"
#include "platform/SystemLog.h"
#include "platform/tunnel/OpenVPNDirectives.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcessEnvironment>

#include <sys/socket.h>
#include <sys/stat.h>

namespace tovi::tunneld {

TOVI_TUNNELD_PROVIDER(OpenVPNProvider)

namespace {

void logLine(LogType type, const QString &text) { SystemLog::shared().write(QStringLiteral("app"), type, text); }

constexpr int kKeptOutputLines = 30;

} // namespace

// ---- provider

OpenVPNProvider::OpenVPNProvider(const DaemonOptions &options) : m_options(options) {}

// Collects all missing tools before answering, so the reason names both at once, as in "missing
// openvpn, ip". When nothing is missing, why is left untouched.
bool OpenVPNProvider::isAvailable(QString *why) const {
    QStringList missing;
    for (const char *tool : {"openvpn", "ip"})
        if (findTool(QString::fromLatin1(tool)).isEmpty())
            missing << QString::fromLatin1(tool);
    if (why && !missing.isEmpty())
        *why = QStringLiteral("missing ") + missing.join(QStringLiteral(", "));
    return missing.isEmpty();
}

// Refuses a profile before a session exists for it. The directive check runs first, because the
// port test below relies on the directives it returns.
std::optional<Error> OpenVPNProvider::validate(const TunnelProviderProtocol &protocol) const {
    const std::optional<QString> text = protocol.providerString(QStringLiteral("ovpn"));
    if (!text || text->trimmed().isEmpty())
        return vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("The OpenVPN configuration is missing"));
    const OpenVPNDirectives::Result r = OpenVPNDirectives::check(*text);
    if (!r.ok())
        return vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("OpenVPN configuration refused: ") + r.error->message);
    // Without "nobind" openvpn binds its local port, which is lport, else
    // port, else 1194; as root it could take a privileged one.
    bool binds = true;
    // These start at openvpn's defaults and are then overridden by the directives in order. With
    // "port 443" alone the result is 443 and the profile is refused; with "port 443" and "lport
    // 5000" it is 5000 whichever comes first, since lportSet keeps a later "port" from replacing
    // it. Of "bind" and "nobind" the last one counts.
    uint localPort = 1194;
    bool lportSet = false;
    for (const OpenVPNDirective &d : r.directives) {
        if (d.name == QLatin1String("nobind"))
            binds = false;
        else if (d.name == QLatin1String("bind"))
            binds = true;
        else if (d.name == QLatin1String("lport") && !d.args.isEmpty()) {
            localPort = d.args.first().toUInt();
            lportSet = true;
        } else if (d.name == QLatin1String("port") && !d.args.isEmpty() && !lportSet)
            localPort = d.args.first().toUInt();
    }
    // Only 1 to 1023 counts as privileged, and only when openvpn binds at all: "nobind" with "port
    // 443" passes.
    if (binds && localPort > 0 && localPort < 1024)
        return vpnerr::make(vpnerr::configurationInvalid,
                            QStringLiteral("OpenVPN configuration refused: it binds the privileged local port %1; "
                                           "add \"nobind\" or an \"lport\" of 1024 or above")
                                .arg(localPort));
    return std::nullopt;
}

// The answer is the same for each profile, so neither argument is looked at.
Provider::NetworkClaim OpenVPNProvider::claim(const TunnelProviderProtocol &protocol, quint32 automaticTable) const {
    Q_UNUSED(protocol);
    Q_UNUSED(automaticTable);
    // The server may push a default route and DNS at any time: assume it does.
    return NetworkClaim{true, true, 0};
}

std::unique_ptr<ProviderSession> OpenVPNProvider::createSession(const SessionParams &params) {
    return std::make_unique<OpenVPNSession>(m_options, params);
}

// ---- session

OpenVPNSession::OpenVPNSession(const DaemonOptions &options, SessionParams params)
    : m_options(options), m_params(std::move(params)) {}

// The signals are cut first, because waitForFinished() can emit finished() and would then run
// onProcessFinished() on a session that is half destroyed. The wait is limited to two seconds,
// during which the thread blocks.
OpenVPNSession::~OpenVPNSession() {
    if (m_process) {
        m_process->disconnect(this);
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
}

QString OpenVPNSession::configPath() const { return m_params.runtimeDir + QStringLiteral("/client.conf"); }
QString OpenVPNSession::managementPath() const { return m_params.runtimeDir + QStringLiteral("/mgmt.sock"); }

// Translates the model's failure into the daemon's error type. Nothing means that the session
// ended without a failure, and finish() is called with that as it stands.
std::optional<Error> OpenVPNSession::failureError() const {
    if (!m_model.failure())
        return std::nullopt;
    return Error(QString::fromLatin1(openvpn::errorDomain), m_model.failure()->code, m_model.failure()->message,
                 QStringLiteral("OpenVPNError"));
}

// Ends a session whose child never ran. The failure goes into the model before finish(), since
// failureError() reads it back from there, and m_stopping makes a later stop() return at once.
void OpenVPNSession::failEarly(const openvpn::Failure &f) {
    m_model.fail(f);
    logLine(LogType::Error, QStringLiteral("OpenVPN tunnel %1 not started: %2").arg(m_params.interfaceName, f.message));
    m_stopping = true;
    finish(failureError());
}

// Each step here must succeed before the next; the first that does not goes to failEarly() and
// returns. The process comes last because it reads the configuration file and connects to the
// socket, so both have to exist by then.
void OpenVPNSession::start() {
    using namespace openvpn;
    setState(SessionState::connecting);
    const TunnelProviderProtocol &p = m_params.protocol;
    Credentials creds;
    // Pairs each key with the field it fills, so that the stored value and the start option are
    // handled alike for all four.
    const QList<std::pair<QString, QString *>> fields = {{QStringLiteral("username"), &creds.username},
                                                         {QStringLiteral("password"), &creds.password},
                                                         {QStringLiteral("pin"), &creds.pin},
                                                         {QStringLiteral("otp"), &creds.otp}};
    for (const auto &[key, field] : fields) {
        *field = p.providerString(key).value_or(QString());
        // One-time start options win over what is stored.
        const QVariant v = m_params.options.value(key);
        // Any string option replaces the stored value, even an empty one; an option of another
        // type is ignored and the stored value stays.
        if (v.typeId() == QMetaType::QString)
            *field = v.toString();
    }
    // The model is replaced before the first check that can fail, because failEarly() records its
    // failure in it. Doing this later would wipe such a failure.
    m_model = SessionModel(creds);
    m_model.setProgress(progress::parsingConfig);

    // Both file paths are built by appending to the runtime directory. If it were empty, the
    // configuration would be written to /client.conf at the root of the file system.
    if (m_params.interfaceName.isEmpty() || m_params.runtimeDir.isEmpty()) {
        failEarly({ProcessFailed, QStringLiteral("The daemon gave the session no device name or runtime directory")});
        return;
    }
    ClientConfigInput in;
    in.ovpn = p.providerString(QStringLiteral("ovpn")).value_or(QString());
    in.ifname = m_params.interfaceName;
    in.managementSocket = managementPath();
    in.allowLegacyCrypto = p.providerBool(QStringLiteral("allowLegacyCrypto")).value_or(false);
    const ClientConfig config = buildClientConfig(in);
    if (config.failure) {
        failEarly(*config.failure);
        return;
    }
    // Checked before anything is written to disk, so a refused certificate leaves no configuration
    // file behind.
    if (auto f = checkCertificateDates(config.directives, p.providerBool(QStringLiteral("allowCertExpired")).value_or(false))) {
        failEarly(*f);
        return;
    }
    // Kept for onConnected(), which puts these ahead of what the server pushes.
    m_configDnsServers = config.dnsServers;
    m_configDnsSearch = config.dnsSearch;

    // The configuration holds the profile's keys: a 0600 file in the
    // root-only runtime directory, removed with it.
    QFile file(configPath());
    // The order of the three conditions matters: the file is opened empty, then narrowed to its
    // owner, and only then filled, so the keys are not written while wider permissions from the
    // umask still apply.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(config.text.toUtf8()) < 0) {
        failEarly({ProcessFailed, QStringLiteral("Cannot write the openvpn configuration: ") + file.errorString()});
        return;
    }
    file.close();

    m_server = new QLocalServer(this);
    // A socket file left at this path by an earlier run would make listen() fail with the address
    // in use.
    QLocalServer::removeServer(managementPath());
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(managementPath())) {
        failEarly({ProcessFailed, QStringLiteral("Cannot open the management socket: ") + m_server->errorString()});
        return;
    }
    ::chmod(QFile::encodeName(managementPath()).constData(), 0600);
    // Connected before the process starts, so that the handler is in place when openvpn calls.
    connect(m_server, &QLocalServer::newConnection, this, &OpenVPNSession::onConnection);

    const QString program = findTool(QStringLiteral("openvpn"));
    if (program.isEmpty()) {
        failEarly({ProcessFailed, QStringLiteral("openvpn is not installed")});
        return;
    }
    m_process = new QProcess(this);
    // Errors that openvpn prints to stderr arrive through the same readyRead as its normal output,
    // and so end up in m_output.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setWorkingDirectory(m_params.runtimeDir);
    // Starts out empty, so the child gets only the PATH set here and nothing of the daemon's own
    // environment.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    m_process->setProcessEnvironment(env);
    dieWithParent(*m_process);
    connect(m_process, &QProcess::readyRead, this, &OpenVPNSession::onProcessOutput);
    connect(m_process, &QProcess::finished, this, &OpenVPNSession::onProcessFinished);
    // QProcess does not emit finished() when the program fails to start, so onProcessFinished()
    // would not run and the session has to be ended here. Other process errors are left to
    // finished().
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart && !isFinished())
            failEarly({ProcessFailed, QStringLiteral("openvpn could not be started: ") + m_process->errorString()});
    });
    m_model.setProgress(progress::initializing);
    // openvpn's default metric for the routes it adds that name none (pushed
    // or configured, IPv4 and IPv6): the tunnel's own, so that one
    // destination two tunnels route passes to the other when either ends.
    // Before the configuration, so a `route-metric` of its own still wins:
    // its routes may then carry any number, one another tunnel holds too.
    // openvpn 2.6 adds them over netlink without asking for an exclusive
    // add, so such a route goes in beside the other tunnel's at the same
    // prefix: in IPv4 in front of it (openvpn's carries the destination),
    // in IPv6 behind it (the one added first does). Each goes with its own
    // tunnel, and the other's carries on.
    QStringList args;
    if (m_params.routeMetric != 0)
        args << QStringLiteral("--route-metric") << QString::number(m_params.routeMetric);
    m_process->start(program, args << QStringLiteral("--config") << configPath());
    logLine(LogType::Info, QStringLiteral("OpenVPN tunnel %1 starting").arg(m_params.interfaceName));
}

void OpenVPNSession::onConnection() {
    // One newConnection signal may stand for several waiting sockets, so the queue is drained.
    while (QLocalSocket *s = m_server->nextPendingConnection()) {
        // Only our own child may drive or read the channel.
        struct ucred cred {};
        socklen_t len = sizeof(cred);
        // The kernel supplies the peer's pid, so the other end cannot choose it. If the call
        // fails, cred stays zeroed and the log line below shows pid 0.
        const bool ours = ::getsockopt(int(s->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0
            && m_process && cred.pid == pid_t(m_process->processId());
        // The first accepted socket stays for the session's lifetime as its child object, so a
        // second connection is turned away even if it comes from openvpn itself.
        if (!ours || m_mgmt) {
            logLine(LogType::Error, QStringLiteral("OpenVPN tunnel %1: refused a management connection from pid %2")
                                        .arg(m_params.interfaceName).arg(cred.pid));
            s->abort();
            s->deleteLater();
            continue;
        }
        m_mgmt = s;
        s->setParent(this);
        connect(s, &QLocalSocket::readyRead, this, &OpenVPNSession::onManagementData);
        // The opening commands go out before any input is handled. The read that follows picks up
        // bytes that arrived before readyRead was connected, for which no signal would come.
        apply(m_model.onManagementReady());
        onManagementData();
    }
}

// Feeds whole lines to the model one at a time and acts on each result before the next line is
// parsed. An incomplete line stays in m_lines until the rest arrives.
void OpenVPNSession::onManagementData() {
    if (!m_mgmt)
        return;
    const QByteArray data = m_mgmt->readAll();
    for (const QByteArray &line : m_lines.append(data)) {
        if (isFinished())
            return;
        // openvpn drops a SIGTERM that meets its own restart after a refused
        // login, then waits for a hold release: ask again.
        if (m_terminateSent && line.startsWith(">STATE:") && line.contains(",RECONNECTING,") && m_process
            && m_process->state() != QProcess::NotRunning)
            m_process->terminate();
        apply(m_model.onMessage(openvpn::ManagementMessage::parse(line)));
    }
}

// Collects what openvpn prints, for the model to search when the process ends. With "a\nb\nc" in
// the buffer the last line break is at 3, so "a" and "b" are stored and "c" waits for more.
void OpenVPNSession::onProcessOutput() {
    m_outputPartial += m_process->readAll();
    const qsizetype nl = m_outputPartial.lastIndexOf('\n');
    if (nl < 0) {
        // Output without a line break is thrown away beyond 64 KiB, so the buffer cannot grow
        // without limit.
        if (m_outputPartial.size() > 64 * 1024)
            m_outputPartial.clear();
        return;
    }
    for (const QByteArray &line : m_outputPartial.left(nl).split('\n'))
        m_output.append(QString::fromUtf8(line.trimmed()));
    m_outputPartial.remove(0, nl + 1);
    while (m_output.size() > kKeptOutputLines)
        m_output.removeFirst();
}

void OpenVPNSession::write(const QList<QByteArray> &commands) {
    // Commands are dropped, not queued, when the channel is not connected.
    if (!m_mgmt || m_mgmt->state() != QLocalSocket::ConnectedState)
        return;
    for (const QByteArray &c : commands)
        m_mgmt->write(c);
    m_mgmt->flush();
}

// Carries out one result of the model. Commands are written before the process is told to stop.
// onConnected() is not awaited: it returns here when it first suspends, so the session can be
// reported as connected while routes are still being read and DNS is still being set.
void OpenVPNSession::apply(const openvpn::SessionModel::Output &out) {
    write(out.commands);
    if (out.connectedNow)
        onConnected();
    if (out.stopProcess) {
        if (m_model.failure())
            logLine(LogType::Error, QStringLiteral("OpenVPN tunnel %1 failed: %2").arg(m_params.interfaceName, m_model.failure()->message));
        terminateProcess();
    }
    syncState();
}

void OpenVPNSession::syncState() {
    using Phase = openvpn::SessionModel::Phase;
    if (isFinished())
        return;
    // Disconnected is shown as disconnecting on purpose, as is Failed: DNS may still have to be
    // reverted, and the final state is left to finish().
    switch (m_model.phase()) {
    case Phase::Starting:
    case Phase::Connecting: setState(SessionState::connecting); break;
    case Phase::Connected: setState(SessionState::connected); break;
    case Phase::Reconnecting: setState(SessionState::reasserting); break;
    case Phase::Disconnecting:
    case Phase::Failed:
    case Phase::Disconnected: setState(SessionState::disconnecting); break;
    }
}

void OpenVPNSession::terminateProcess() {
    // Moved on even if no process runs, so an onConnected() that is waiting for a tool gives up
    // when it resumes.
    m_connectGen++;
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_terminateSent = true;
        m_process->terminate();
    }
}

// Reads the tunnel's routes and applies DNS after each connect, the ones after a restart included.
// The session can be deleted during any co_await, so self is checked before a member is touched,
// and the interface name is copied because it is needed even after that.
QCoro::Task<void> OpenVPNSession::onConnected() {
    QPointer<OpenVPNSession> self(this);
    const quint64 gen = ++m_connectGen;
    const QString ifname = m_params.interfaceName;
    logLine(LogType::Info, QStringLiteral("OpenVPN tunnel %1 connected").arg(ifname));

    const QString ip = QStringLiteral("ip");
    QStringList args4;
    args4 << QStringLiteral("-o") << QStringLiteral("-4") << QStringLiteral("route") << QStringLiteral("show")
          << QStringLiteral("dev") << ifname;
    QStringList args6 = args4;
    // Index 1 is the "-4" of the list above, so both queries differ only in the address family.
    args6[1] = QStringLiteral("-6");
    const ExecResult v4 = co_await exec(ip, args4);
    if (!self || gen != m_connectGen)
        co_return;
    const ExecResult v6 = co_await exec(ip, args6);
    if (!self || gen != m_connectGen)
        co_return;
    // Decides below whether DNS is applied for a full tunnel, and answers message 0x04. Until the
    // first connect gets this far, that message reports the initial value.
    m_fullTunnel = openvpn::fullTunnelFromRoutes(openvpn::routeDestinations(v4.out), openvpn::routeDestinations(v6.out));

    openvpn::DnsSettings dns;
    dns.servers = m_configDnsServers;
    dns.search = m_configDnsSearch;
    const QList<OpenVPNDirective> directives =
        OpenVPNDirectives::check(m_params.protocol.providerString(QStringLiteral("ovpn")).value_or(QString())).directives;
    // route-nopull also turns away pushed DNS options.
    if (!openvpn::refusesPushedDns(directives)) {
        const openvpn::DnsSettings pushed = openvpn::dnsFromOptions(openvpn::acceptedPushes(m_model.pushedOptions(), directives));
        // Configured servers keep their place in front and duplicates are skipped: A configured
        // with A and B pushed gives A, B. Search domains are merged in the same way.
        for (const QString &s : pushed.servers)
            if (!dns.servers.contains(s))
                dns.servers.append(s);
        for (const QString &s : pushed.search)
            if (!dns.search.contains(s))
                dns.search.append(s);
    }
    if (dns.isEmpty())
        co_return;
    const std::optional<Error> err = co_await Dns::apply(ifname, dns.servers, dns.search, m_fullTunnel.ipv4 || m_fullTunnel.ipv6);
    if (!self) {
        // The session ended and went meanwhile, without a revert of this.
        Dns::revertNow(ifname);
        co_return;
    }
    if (err) {
        logLine(LogType::Error, QStringLiteral("OpenVPN tunnel %1: DNS not applied: %2").arg(ifname, err->message()));
        co_return;
    }
    // Set before the check that follows, and cleared again there before the revert is awaited, so
    // that finishAfterCleanup() or kill() does not start a second one meanwhile.
    m_dnsApplied = true;
    // While the apply was running m_dnsApplied was still false, so a cleanup in that time saw
    // nothing to revert. That leaves the undoing to this place.
    if (gen != m_connectGen || m_stopping || m_exited) {
        // The tunnel went away while DNS was being set: undo it now.
        m_dnsApplied = false;
        co_await Dns::revert(ifname);
    }
}

void OpenVPNSession::onProcessFinished(int exitCode, QProcess::ExitStatus status) {
    if (m_exited)
        return;
    // Both are set before the model is told: m_exited makes the 0x02 probe go unanswered, and the
    // new generation stops an onConnected() still under way.
    m_exited = true;
    m_connectGen++;
    // The last line may lack a line break, and it can be the one that explains the exit, so it is
    // added before the model searches the output.
    if (!m_outputPartial.isEmpty()) {
        m_output.append(QString::fromUtf8(m_outputPartial.trimmed()));
        m_outputPartial.clear();
    }
    m_model.onProcessExited(exitCode, status == QProcess::CrashExit, m_output);
    if (m_model.failure())
        logLine(LogType::Error, QStringLiteral("OpenVPN tunnel %1 ended: %2").arg(m_params.interfaceName, m_model.failure()->message));
    else
        logLine(LogType::Info, QStringLiteral("OpenVPN tunnel %1 stopped").arg(m_params.interfaceName));
    finishAfterCleanup();
}

// Ends the session once DNS is back as it was. The revert is awaited, so finish() comes later than
// the process exit if DNS had been set; the session may be deleted in between, which the check on
// self catches.
QCoro::Task<void> OpenVPNSession::finishAfterCleanup() {
    QPointer<OpenVPNSession> self(this);
    if (m_server)
        m_server->close();
    if (m_dnsApplied) {
        // Still set while the revert runs: a session killed meanwhile reverts at once instead.
        co_await Dns::revert(m_params.interfaceName);
        if (!self)
            co_return;
        m_dnsApplied = false;
    }
    finish(failureError());
}

// Asks for an orderly end. A running process gets a terminate request, and onProcessFinished()
// completes the work later; without one the cleanup starts here. If the process has already
// exited, its cleanup is under way and nothing more is started.
void OpenVPNSession::stop() {
    if (m_stopping || isFinished())
        return;
    m_stopping = true;
    m_model.onStopRequested();
    setState(SessionState::disconnecting);
    if (m_process && m_process->state() != QProcess::NotRunning)
        terminateProcess();
    else if (!m_exited)
        finishAfterCleanup();
}

// Ends the session before it returns, without waiting for openvpn to close down in its own way.
// The process signals are cut first so that onProcessFinished() does not start a second cleanup,
// and DNS is reverted with the immediate call because nothing here can wait for a coroutine. A
// failure recorded earlier is still reported.
void OpenVPNSession::kill() {
    if (isFinished())
        return;
    m_stopping = true;
    m_model.onStopRequested();
    if (m_process) {
        m_process->disconnect(this);
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
    if (m_dnsApplied) {
        m_dnsApplied = false;
        Dns::revertNow(m_params.interfaceName);
    }
    finish(failureError());
}

// Answers each request at once from state already held, which is why the last two parameters are
// unused. An empty reply marks a request it does not know, while std::nullopt in the 0x02 case
// means no answer at all.
void OpenVPNSession::handleMessage(const QByteArray &message, ReplyHandler reply, ChangeCheck, GivenUp) {
    if (message.size() != 1) {
        reply(QByteArray());
        return;
    }
    switch (message.at(0)) {
    case 0x01:
        reply(m_model.countersReply());
        return;
    case 0x02: {
        // Doubles as the app's probe: answered only while openvpn runs and talks to us.
        const bool alive = m_process && m_process->state() == QProcess::Running && !m_exited && m_mgmt
            && m_mgmt->state() == QLocalSocket::ConnectedState;
        if (alive)
            reply(m_model.progressText().toUtf8());
        else
            reply(std::nullopt);
        return;
    }
    case 0x03:
        reply(m_model.statusWord().toUtf8());
        return;
    case 0x04:
        reply(m_fullTunnel.reply());
        return;
    default:
        reply(QByteArray());
        return;
    }
}

} // namespace tovi::tunneld
