#include "Daemon.h"

#include "Journal.h"
#include "RouteRules.h"
#include "Tunnel.h"

#include <QCborArray>
#include <QCborValue>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovi::tunneld {

namespace {
const QString kId = QStringLiteral("id");
const QString kOp = QStringLiteral("op");
const QString kConfig = QStringLiteral("config");
const QString kStatus = QStringLiteral("status");
} // namespace

Daemon::Daemon(DaemonOptions options, std::vector<std::unique_ptr<Provider>> providers,
               std::unique_ptr<AccessPolicy> policy)
    : m_options(std::move(options)), m_providers(std::move(providers)), m_policy(std::move(policy)),
      m_store(m_options.stateDir) {
    if (!m_policy)
        m_policy = std::make_unique<SystemAccessPolicy>(m_options.busAddress, m_options.managerGroup);
}

Daemon::~Daemon() {
    closeListener();
    for (Client *c : std::as_const(m_clients)) {
        c->frameTimer.cancel();
        c->socket->disconnect(this);
        c->socket->abort();
        c->socket->deleteLater();
        delete c;
    }
    m_clients.clear();
    for (auto &[key, t] : m_tunnels)
        delete t;
    m_tunnels.clear();
    qDeleteAll(m_retiring);
    m_retiring.clear();
}

void Daemon::log(LogType type, const QString &text) { SystemLog::shared().write(QStringLiteral("app"), type, text); }

Provider *Daemon::provider(const QString &identifier) const {
    for (const auto &p : m_providers)
        if (p->identifier() == identifier)
            return p.get();
    return nullptr;
}

QStringList Daemon::availableProviders() const {
    QStringList out;
    for (const auto &p : m_providers)
        if (p->isAvailable())
            out << p->identifier();
    return out;
}

QString Daemon::allocateInterfaceName() {
    for (;;) {
        const QString name = m_options.interfacePrefix + QString::number(m_nextInterface++);
        if (m_usedInterfaceNames.contains(name) || QFileInfo::exists(QStringLiteral("/sys/class/net/") + name) ||
            QFileInfo::exists(QStringLiteral("/var/run/wireguard/") + name + QStringLiteral(".sock")))
            continue;
        m_usedInterfaceNames.insert(name);
        return name;
    }
}

void Daemon::releaseInterfaceName(const QString &name) { m_usedInterfaceNames.remove(name); }

void Daemon::stopOtherSessions(const QString &providerId, Tunnel *except) {
    // One user's tunnel never ends another user's.
    for (auto &[key, t] : m_tunnels)
        if (t != except && t->uid() == except->uid() && t->isRunning() && t->config().protocol &&
            t->config().protocol->providerBundleIdentifier == providerId)
            t->stop();
}

Tunnel *Daemon::tunnel(uid_t uid, const QString &id) const {
    auto it = m_tunnels.find({uid, id});
    return it == m_tunnels.end() ? nullptr : it->second;
}

std::optional<Error> Daemon::conflictFor(const Tunnel &t) const {
    if (!t.config().protocol)
        return std::nullopt;
    return conflictFor(t, *t.config().protocol);
}

std::optional<Error> Daemon::conflictFor(const Tunnel &t, const TunnelProviderProtocol &protocol) const {
    const Provider *p = provider(protocol.providerBundleIdentifier);
    if (!p)
        return std::nullopt;
    const Provider::NetworkClaim mine = p->claim(protocol);
    for (const auto &[key, other] : m_tunnels) {
        if (other == &t || !other->isRunning() || !other->config().protocol)
            continue;
        const Provider *op = provider(other->config().protocol->providerBundleIdentifier);
        if (!op)
            continue;
        const Provider::NetworkClaim theirs = op->claim(*other->config().protocol);
        if (mine.table != 0 && mine.table == theirs.table)
            return vpnerr::make(vpnerr::configurationInvalid,
                                QStringLiteral("Routing table %1 is used by another VPN tunnel").arg(mine.table));
        if (t.uid() == 0 || other->uid() == t.uid())
            continue;
        if (theirs.defaultRoute && (mine.defaultRoute || mine.resolver))
            return vpnerr::make(vpnerr::permissionDenied,
                                QStringLiteral("Another user's VPN is active on this computer and carries all its traffic"));
        // An address on an interface is local for the whole machine: a
        // public one, or one the other tunnel routes, would take its traffic.
        for (const QString &address : mine.addresses) {
            if (!routerules::isPrivate(address))
                return vpnerr::make(vpnerr::permissionDenied,
                                    QStringLiteral("The address %1 is not a private address; while another user's VPN is "
                                                   "active on this computer, a tunnel may only use private addresses "
                                                   "(10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, fc00::/7)")
                                        .arg(address));
            for (const QString &prefix : theirs.routes + theirs.addresses)
                if (routerules::contains(prefix, address))
                    return vpnerr::make(vpnerr::permissionDenied,
                                        QStringLiteral("The address %1 is routed through another user's VPN on this computer")
                                            .arg(address));
        }
    }
    return std::nullopt;
}

bool Daemon::start(QString *why) {
    QString err;
    if (!makePrivateDir(m_options.stateDir, &err) || !makePrivateDir(m_options.runtimeDir, &err)) {
        if (why)
            *why = err;
        return false;
    }
    // What a crashed run left behind goes first, before any tunnel starts.
    for (const QString &line : Journal::recover(m_options.runtimeDir, m_options.stateDir))
        log(LogType::Default, QStringLiteral("Recovery: ") + line);
    QStringList problems;
    m_store.load(&problems);
    for (const QString &p : problems)
        log(LogType::Error, p);

    if (!listen(why))
        return false;

    for (uid_t uid : m_store.users())
        for (const TunnelConfiguration &c : m_store.list(uid))
            ensureTunnel(uid, c)->applyOnDemand();
    log(LogType::Info, QStringLiteral("tovi-tunneld %1 listening on %2 (providers: %3)")
                           .arg(QStringLiteral(TOVI_VERSION), m_options.socketPath, availableProviders().join(", ")));
    return true;
}

void Daemon::shutdown(std::function<void()> done) {
    closeListener();
    auto remaining = std::make_shared<int>(0);
    auto finished = std::make_shared<bool>(false);
    auto finish = [done, finished] {
        if (*finished)
            return;
        *finished = true;
        done();
    };
    for (auto &[key, t] : m_tunnels) {
        if (!t->isRunning())
            continue;
        ++*remaining;
        connect(t, &Tunnel::retired, this, [remaining, finish] {
            if (--*remaining == 0)
                finish();
        });
        t->halt();
    }
    if (*remaining == 0)
        QMetaObject::invokeMethod(this, finish, Qt::QueuedConnection);
    else
        Clock::shared().after(m_options.stopGraceSeconds + 2.0, finish, this);
}

Tunnel *Daemon::ensureTunnel(uid_t uid, const TunnelConfiguration &config) {
    if (Tunnel *t = tunnel(uid, config.id)) {
        t->updateConfig(config);
        return t;
    }
    auto *t = new Tunnel(*this, uid, config);
    m_tunnels[{uid, config.id}] = t;
    const QString id = config.id;
    connect(t, &Tunnel::statusChanged, this, [this, uid, id](VpnStatus s) { broadcastStatus(uid, id, s); });
    connect(t, &Tunnel::retired, this, [this, t] {
        if (m_retiring.removeAll(t) > 0)
            t->deleteLater();
    });
    return t;
}

void Daemon::broadcastStatus(uid_t uid, const QString &configId, VpnStatus status) {
    QCborMap ev;
    ev.insert(QStringLiteral("event"), kStatus);
    ev.insert(kConfig, configId);
    ev.insert(kStatus, int(status));
    if (const Tunnel *t = tunnel(uid, configId))
        tunnelproto::timesToCbor(t->times(), ev);
    const QByteArray frame = tunnelproto::encodeFrame(ev);
    Q_EMIT statusEvent(uint(uid), configId, status);
    const QList<Client *> clients = m_clients.values();
    for (Client *c : clients)
        if (c->uid == uid && !c->dropped)
            send(c, frame);
}

bool Daemon::listen(QString *why) {
    auto fail = [&](const QString &what) {
        if (why)
            *why = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    };
    const QString socketDir = QFileInfo(m_options.socketPath).absolutePath();
    QDir().mkpath(socketDir);
    ::chmod(QFile::encodeName(socketDir).constData(), 0755);
    // Bound and listening under a temporary name, then renamed: the socket
    // file never exists without a listener behind it.
    const QByteArray path = QFile::encodeName(m_options.socketPath);
    const QByteArray temp = path + ".new-" + QByteArray::number(::getpid());
    sockaddr_un addr{};
    if (size_t(temp.size()) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return fail(QStringLiteral("cannot listen on %1").arg(m_options.socketPath));
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, temp.constData(), size_t(temp.size()));
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return fail(QStringLiteral("cannot create the socket"));
    ::unlink(temp.constData());
    if (::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail(QStringLiteral("cannot bind %1").arg(m_options.socketPath));
    // Anyone may connect; what a caller may do is decided by its uid.
    ::chmod(temp.constData(), 0666);
    if (::listen(m_listenFd, 128) != 0 || ::rename(temp.constData(), path.constData()) != 0) {
        ::unlink(temp.constData());
        return fail(QStringLiteral("cannot listen on %1").arg(m_options.socketPath));
    }
    m_acceptNotifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &Daemon::onAcceptable);
    return true;
}

void Daemon::closeListener() {
    m_acceptRetry.cancel();
    delete m_acceptNotifier;
    m_acceptNotifier = nullptr;
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        ::unlink(QFile::encodeName(m_options.socketPath).constData());
    }
}

void Daemon::onAcceptable() {
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            m_acceptTroubleLogged = false;
            adopt(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        // Out of descriptors or memory: the listener stays, and is asked
        // again shortly instead of spinning on a connection it cannot take.
        if (!m_acceptTroubleLogged)
            log(LogType::Error, QStringLiteral("Cannot accept connections for now: %1")
                                    .arg(QString::fromLocal8Bit(std::strerror(errno))));
        m_acceptTroubleLogged = true;
        m_acceptNotifier->setEnabled(false);
        m_acceptRetry = Clock::shared().after(
            0.2,
            [this] {
                if (m_acceptNotifier) {
                    m_acceptNotifier->setEnabled(true);
                    onAcceptable();
                }
            },
            this);
        return;
    }
}

void Daemon::adopt(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        log(LogType::Error, QStringLiteral("Refused a connection whose peer could not be identified"));
        ::close(fd);
        return;
    }
    int mine = 0;
    for (const Client *c : std::as_const(m_clients))
        if (c->uid == cred.uid)
            ++mine;
    // Many users filling every place must still leave room for root and for
    // the person at the machine.
    const int total = int(m_clients.size());
    int cap = m_limits.connections;
    if (cred.uid != 0) {
        cap -= m_limits.reservedForRoot;
        if (total >= cap - m_limits.reservedForSessions && !m_policy->hasActiveSession(cred.uid))
            cap -= m_limits.reservedForSessions;
    }
    if (total >= cap || (cred.uid != 0 && mine >= m_limits.connectionsPerUid)) {
        // Once per burst: a flood of connections must not flood the log too.
        const double now = Clock::shared().monotonicSeconds();
        if (now - m_lastRefusalLog >= 10.0) {
            m_lastRefusalLog = now;
            log(LogType::Default, QStringLiteral("Refused a connection of uid %1: too many connections").arg(cred.uid));
        }
        ::close(fd);
        return;
    }
    auto *s = new QLocalSocket(this);
    if (!s->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(fd);
        delete s;
        return;
    }
    // Qt stops reading the socket when this much is buffered and unread.
    s->setReadBufferSize(64 * 1024);
    auto *c = new Client;
    c->socket = s;
    c->uid = cred.uid;
    c->pid = cred.pid;
    // Now, while the peer is surely the process that connected.
    c->startTime = SystemAccessPolicy::processStartTime(cred.pid);
    m_clients.insert(s, c);
    connect(s, &QLocalSocket::readyRead, this, [this, c] { pump(c); });
    connect(s, &QLocalSocket::bytesWritten, this, [this, c] { pump(c); });
    connect(s, &QLocalSocket::disconnected, this, [this, c] { dropClient(c); });
}

void Daemon::dropClient(Client *client, const QString &why) {
    if (client->dropped || !m_clients.remove(client->socket))
        return;
    if (!why.isEmpty())
        log(LogType::Default, QStringLiteral("Closed a connection of uid %1: %2").arg(client->uid).arg(why));
    client->dropped = true;
    client->frameTimer.cancel();
    client->socket->disconnect(this);
    client->socket->abort();
    client->socket->deleteLater();
    // Callers up the stack may still look at it.
    QMetaObject::invokeMethod(this, [client] { delete client; }, Qt::QueuedConnection);
}

qint64 Daemon::bufferedFor(uid_t uid) const {
    qint64 n = 0;
    for (const Client *c : std::as_const(m_clients))
        if (c->uid == uid)
            n += c->reader.buffered() + c->socket->bytesToWrite() + c->socket->bytesAvailable();
    return n;
}

void Daemon::send(Client *client, const QByteArray &frame) {
    if (client->dropped)
        return;
    client->socket->write(frame);
    if (client->socket->bytesToWrite() > m_limits.dropAt) {
        dropClient(client, QStringLiteral("it does not read its replies"));
        return;
    }
    if (client->uid != 0 && bufferedFor(client->uid) > m_limits.bufferedPerUid)
        dropClient(client, QStringLiteral("its connections buffer too much"));
}

void Daemon::pump(Client *client) {
    bool waitingForPeer = false;
    while (!client->dropped) {
        // Back-pressure: unsent replies or unanswered requests pile up no further.
        if (client->socket->bytesToWrite() > m_limits.pauseAt || client->inFlight >= m_limits.inFlight)
            break;
        QCborMap frame;
        const auto state = client->reader.next(frame);
        if (state == tunnelproto::FrameReader::State::frame) {
            if (!frame.value(kId).isInteger() || !frame.value(kOp).isString()) {
                dropClient(client, QStringLiteral("a malformed frame"));
                return;
            }
            handleRequest(client, frame);
            continue;
        }
        if (state == tunnelproto::FrameReader::State::malformed) {
            dropClient(client, QStringLiteral("a malformed frame"));
            return;
        }
        if (client->socket->bytesAvailable() <= 0) {
            waitingForPeer = true;
            break;
        }
        client->reader.append(client->socket->read(64 * 1024));
        if (client->uid != 0 && bufferedFor(client->uid) > m_limits.bufferedPerUid) {
            dropClient(client, QStringLiteral("its connections buffer too much"));
            return;
        }
    }
    if (client->dropped)
        return;
    // A frame started must be finished soon; a stalled one holds memory.
    if (!waitingForPeer || client->reader.buffered() == 0) {
        client->frameTimer.cancel();
    } else if (!client->frameTimer.isActive()) {
        QPointer<QLocalSocket> socket = client->socket;
        client->frameTimer = Clock::shared().after(
            m_limits.frameTimeout,
            [this, socket] {
                if (!socket)
                    return;
                if (Client *c = m_clients.value(socket.data()))
                    dropClient(c, QStringLiteral("an incomplete frame timed out"));
            },
            this);
    }
}

QCborMap Daemon::configEntry(const TunnelConfiguration &c, uid_t uid) const {
    QCborMap m;
    m.insert(kConfig, tunnelproto::configToCbor(c));
    Tunnel *t = tunnel(uid, c.id);
    m.insert(kStatus, int(t ? t->status() : VpnStatus::disconnected));
    if (t)
        tunnelproto::timesToCbor(t->times(), m);
    return m;
}

void Daemon::handleRequest(Client *client, const QCborMap &request) {
    const qint64 id = request.value(kId).toInteger();
    QPointer<QLocalSocket> socket = client->socket;
    ++client->inFlight;
    handle(Caller{client->uid, client->pid, client->startTime}, request, [this, socket, id](QCborMap body) {
        if (!socket)
            return;
        Client *c = m_clients.value(socket.data());
        if (!c || c->dropped)
            return;
        --c->inFlight;
        body.insert(QStringLiteral("re"), id);
        send(c, tunnelproto::encodeFrame(body));
        // Answers that come later may let waiting requests in.
        if (!c->dropped && c->inFlight + 1 >= m_limits.inFlight)
            QMetaObject::invokeMethod(this, [this, socket] {
                if (socket)
                    if (Client *again = m_clients.value(socket.data()))
                        pump(again);
            }, Qt::QueuedConnection);
    });
}

bool Daemon::needsAuthorization(const Caller &caller, const QString &op, const QCborMap &request) const {
    if (caller.uid == 0)
        return false;
    if (op == QLatin1String("start") || op == QLatin1String("stop"))
        return true;
    if (op == QLatin1String("message")) {
        const Tunnel *t = tunnel(caller.uid, request.value(kConfig).toString());
        const Provider *p = t && t->config().protocol ? provider(t->config().protocol->providerBundleIdentifier) : nullptr;
        return p && p->updateFromMessage(*t->config().protocol, request.value(QStringLiteral("data")).toByteArray());
    }
    if (op == QLatin1String("save")) {
        const QCborMap c = request.value(kConfig).toMap();
        return c.value(QStringLiteral("enabled")).toBool() && c.value(QStringLiteral("onDemand")).toBool();
    }
    return false;
}

void Daemon::handle(const Caller &caller, const QCborMap &request, Responder respond) {
    const QString op = request.value(kOp).toString();
    if (op == QLatin1String("start") && m_options.startHoldSeconds > 0) {
        // Other requests are served meanwhile, as while a permission prompt is open.
        QPointer<Daemon> self(this);
        QTimer::singleShot(int(m_options.startHoldSeconds * 1000), this, [self, caller, request, respond] {
            if (self)
                self->authorizeAndPerform(caller, request, respond);
        });
        return;
    }
    authorizeAndPerform(caller, request, respond);
}

void Daemon::authorizeAndPerform(const Caller &caller, const QCborMap &request, Responder respond) {
    const QString op = request.value(kOp).toString();
    if (!needsAuthorization(caller, op, request)) {
        perform(caller, request, respond);
        return;
    }
    QPointer<Daemon> self(this);
    m_policy->authorize(caller, [self, caller, request, respond, op](bool allowed) {
        if (!self)
            return;
        if (allowed) {
            self->perform(caller, request, respond);
            return;
        }
        self->log(LogType::Default, QStringLiteral("Refused \"%1\" of uid %2: not permitted to change the network")
                                        .arg(op.left(40))
                                        .arg(caller.uid));
        const Error refusal =
            vpnerr::make(vpnerr::permissionDenied, QStringLiteral("Not permitted to change this computer's network"));
        if (op == QLatin1String("message")) {
            respond(self->messageRefusal(caller.uid, request, refusal));
            return;
        }
        QCborMap body;
        body.insert(QStringLiteral("ok"), false);
        body.insert(QStringLiteral("error"), tunnelproto::errorToCbor(refusal));
        respond(body);
    });
}

QCborMap Daemon::messageRefusal(uid_t uid, const QCborMap &request, const Error &why) const {
    // In the provider's own reply format when it has one for refusals.
    const Tunnel *t = tunnel(uid, request.value(kConfig).toString());
    const Provider *p = t && t->config().protocol ? provider(t->config().protocol->providerBundleIdentifier) : nullptr;
    QCborMap body;
    if (p) {
        if (auto reply = p->refusalReply(request.value(QStringLiteral("data")).toByteArray(), why.message())) {
            body.insert(QStringLiteral("ok"), true);
            body.insert(QStringLiteral("reply"), *reply);
            return body;
        }
    }
    body.insert(QStringLiteral("ok"), false);
    body.insert(QStringLiteral("error"), tunnelproto::errorToCbor(why));
    return body;
}

void Daemon::afterWrite(uid_t uid, const Responder &respond, const std::optional<Error> &error, const QString &configId) {
    if (!error)
        return;
    // The store went back to what is on disk: so do the tunnels.
    QCborMap body;
    body.insert(QStringLiteral("ok"), false);
    body.insert(QStringLiteral("error"), tunnelproto::errorToCbor(*error));
    if (auto back = m_store.get(uid, configId)) {
        ensureTunnel(uid, *back);
    } else if (Tunnel *t = tunnel(uid, configId)) {
        m_tunnels.erase({uid, configId});
        m_retiring.append(t);
        t->remove();
    }
    respond(body);
}

void Daemon::perform(const Caller &caller, const QCborMap &request, const Responder &respond) {
    const uid_t uid = caller.uid;
    const QString op = request.value(kOp).toString();
    auto ok = [&respond](QCborMap body) {
        body.insert(QStringLiteral("ok"), true);
        respond(std::move(body));
    };
    const QString configId = request.value(kConfig).isString() ? request.value(kConfig).toString() : QString();
    const Error stale = vpnerr::make(vpnerr::configurationStale, QStringLiteral("The VPN configuration no longer exists"));

    try {
        if (op == QLatin1String("hello")) {
            QCborMap r;
            r.insert(QStringLiteral("version"), QStringLiteral(TOVI_VERSION));
            r.insert(QStringLiteral("protocol"), kTunnelProtocolVersion);
            r.insert(QStringLiteral("providers"), QCborArray::fromStringList(availableProviders()));
            ok(r);
        } else if (op == QLatin1String("list")) {
            // What fits in one reply, in order; the ids of the rest, which
            // the app fetches one by one.
            QCborArray arr;
            QCborArray more;
            qint64 used = 256;
            for (const TunnelConfiguration &c : m_store.list(uid)) {
                QCborMap entry = configEntry(c, uid);
                const qint64 size = QCborValue(entry).toCbor().size();
                if (more.isEmpty() && used + size <= m_limits.replyBudget) {
                    arr.append(entry);
                    used += size;
                } else {
                    more.append(c.id);
                }
            }
            QCborMap r;
            r.insert(QStringLiteral("configs"), arr);
            if (!more.isEmpty())
                r.insert(QStringLiteral("more"), more);
            ok(r);
        } else if (op == QLatin1String("get")) {
            auto c = m_store.get(uid, configId);
            if (!c)
                throw stale;
            ok(configEntry(*c, uid));
        } else if (op == QLatin1String("save")) {
            QString why;
            if (!request.value(kConfig).isMap())
                throw vpnerr::make(vpnerr::configurationInvalid,
                                   QStringLiteral("Invalid VPN configuration: \"config\" must be a map"));
            auto c = tunnelproto::configFromCbor(request.value(kConfig).toMap(), &why);
            if (!c)
                throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("Invalid VPN configuration: ") + why);
            // Nothing could ever start from it: it would only use up the quota.
            if (!c->protocol)
                throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("Invalid VPN configuration: it has no protocol"));
            {
                const QString pid = c->protocol->providerBundleIdentifier;
                if (Provider *p = provider(pid)) {
                    if (auto e = p->validate(*c->protocol))
                        throw *e;
                } else if (pid != QLatin1String(kWireGuardProviderId) && pid != QLatin1String(kOpenVPNProviderId)) {
                    throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("No tunnel provider \"%1\"").arg(pid));
                }
            }
            // Whatever is accepted must come back the same from the store.
            const auto roundTrip = tunnelproto::configFromCbor(
                QCborValue::fromJsonValue(QCborValue(tunnelproto::configToCbor(*c)).toJsonValue()).toMap());
            if (!roundTrip || !(*roundTrip == *c))
                throw vpnerr::make(vpnerr::configurationInvalid,
                                   QStringLiteral("Invalid VPN configuration: a value cannot be stored as given"));
            if (QCborValue(configEntry(*c, uid)).toCbor().size() > m_limits.replyBudget)
                throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("The VPN configuration is too large"));
            // Answered once the file is written, off the event loop.
            QPointer<Daemon> self(this);
            auto saved = std::make_shared<TunnelConfiguration>();
            *saved = m_store.save(uid, *c, [self, uid, respond, saved](std::optional<Error> e) {
                if (self)
                    self->afterWrite(uid, respond, e, saved->id);
                if (self && !e)
                    respond([&] {
                        QCborMap body = self->configEntry(*saved, uid);
                        body.insert(QStringLiteral("ok"), true);
                        return body;
                    }());
            });
            ensureTunnel(uid, *saved)->applyOnDemand();
        } else if (op == QLatin1String("remove")) {
            QPointer<Daemon> self(this);
            if (!m_store.remove(uid, configId, [self, uid, respond, configId](std::optional<Error> e) {
                    if (self)
                        self->afterWrite(uid, respond, e, configId);
                    if (self && !e) {
                        QCborMap body;
                        body.insert(QStringLiteral("ok"), true);
                        respond(body);
                    }
                }))
                throw stale;
            auto it = m_tunnels.find({uid, configId});
            if (it != m_tunnels.end()) {
                Tunnel *t = it->second;
                m_tunnels.erase(it);
                m_retiring.append(t);
                t->remove();
            }
        } else if (op == QLatin1String("start")) {
            Tunnel *t = tunnel(uid, configId);
            if (!t)
                throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("The VPN configuration no longer exists"));
            QString why;
            auto options = tunnelproto::optionsFromCbor(request.value(QStringLiteral("options")).toMap(), &why);
            if (!options)
                throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("Invalid start options: ") + why);
            t->start(*options);
            QCborMap r;
            r.insert(kStatus, int(t->status()));
            tunnelproto::timesToCbor(t->times(), r);
            ok(r);
        } else if (op == QLatin1String("stop")) {
            if (Tunnel *t = tunnel(uid, configId))
                t->stop();
            ok({});
        } else if (op == QLatin1String("lastError")) {
            Tunnel *t = tunnel(uid, configId);
            QCborMap r;
            if (t && t->lastError())
                r.insert(QStringLiteral("error"), tunnelproto::errorToCbor(*t->lastError()));
            else
                r.insert(QStringLiteral("error"), QCborValue(nullptr));
            ok(r);
        } else if (op == QLatin1String("message")) {
            Tunnel *t = tunnel(uid, configId);
            const QByteArray data = request.value(QStringLiteral("data")).toByteArray();
            if (!t)
                throw vpnerr::make(vpnerr::messageRefused, QStringLiteral("The tunnel is not running"));
            // A live update is a new configuration for a running tunnel: it
            // must not take over what another user's tunnel holds either.
            if (t->config().protocol) {
                if (Provider *p = provider(t->config().protocol->providerBundleIdentifier)) {
                    if (auto updated = p->updateFromMessage(*t->config().protocol, data)) {
                        std::optional<Error> e = p->validate(*updated);
                        if (!e)
                            e = conflictFor(*t, *updated);
                        if (e) {
                            respond(messageRefusal(uid, request, *e));
                            return;
                        }
                    }
                }
            }
            t->sendMessage(data, [respond](std::optional<QByteArray> bytes) {
                QCborMap r;
                r.insert(QStringLiteral("ok"), true);
                r.insert(QStringLiteral("reply"), bytes ? QCborValue(*bytes) : QCborValue(nullptr));
                respond(r);
            });
        } else {
            throw vpnerr::make(vpnerr::protocolError, QStringLiteral("Unknown request \"%1\"").arg(op.left(40)));
        }
    } catch (const Error &e) {
        QCborMap body;
        body.insert(QStringLiteral("ok"), false);
        body.insert(QStringLiteral("error"), tunnelproto::errorToCbor(e));
        respond(body);
    }
}

} // namespace tovi::tunneld
