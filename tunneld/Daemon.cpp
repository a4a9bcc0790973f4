#include "Daemon.h"

#include "Journal.h"
#include "Tunnel.h"

#include <QCborArray>
#include <QCborValue>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <sys/socket.h>
#include <sys/stat.h>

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
    connect(&m_server, &QLocalServer::newConnection, this, &Daemon::onNewConnection);
}

Daemon::~Daemon() {
    m_server.close();
    for (Client *c : std::as_const(m_clients)) {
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
    const Provider *p = provider(t.config().protocol->providerBundleIdentifier);
    if (!p)
        return std::nullopt;
    const Provider::NetworkClaim mine = p->claim(*t.config().protocol);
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
        if (t.uid() != 0 && other->uid() != t.uid() && theirs.defaultRoute && (mine.defaultRoute || mine.resolver))
            return vpnerr::make(vpnerr::permissionDenied,
                                QStringLiteral("Another user's VPN is active on this computer and carries all its traffic"));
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

    const QString socketDir = QFileInfo(m_options.socketPath).absolutePath();
    QDir().mkpath(socketDir);
    ::chmod(QFile::encodeName(socketDir).constData(), 0755);
    QLocalServer::removeServer(m_options.socketPath);
    // Anyone may connect; what a caller may do is decided by its uid.
    m_server.setSocketOptions(QLocalServer::WorldAccessOption);
    if (!m_server.listen(m_options.socketPath)) {
        if (why)
            *why = m_server.errorString();
        return false;
    }
    ::chmod(QFile::encodeName(m_options.socketPath).constData(), 0666);

    for (uid_t uid : m_store.users())
        for (const TunnelConfiguration &c : m_store.list(uid))
            ensureTunnel(uid, c)->applyOnDemand();
    log(LogType::Info, QStringLiteral("tovi-tunneld %1 listening on %2 (providers: %3)")
                           .arg(QStringLiteral(TOVI_VERSION), m_options.socketPath, availableProviders().join(", ")));
    return true;
}

void Daemon::shutdown(std::function<void()> done) {
    m_server.close();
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
    const QByteArray frame = tunnelproto::encodeFrame(ev);
    Q_EMIT statusEvent(uint(uid), configId, status);
    for (Client *c : std::as_const(m_clients))
        if (c->uid == uid)
            c->socket->write(frame);
}

void Daemon::onNewConnection() {
    while (QLocalSocket *s = m_server.nextPendingConnection()) {
        struct ucred cred {};
        socklen_t len = sizeof cred;
        if (::getsockopt(int(s->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
            log(LogType::Error, QStringLiteral("Refused a connection whose peer could not be identified"));
            s->abort();
            s->deleteLater();
            continue;
        }
        auto *c = new Client;
        c->socket = s;
        c->uid = cred.uid;
        c->pid = cred.pid;
        m_clients.insert(s, c);
        connect(s, &QLocalSocket::readyRead, this, [this, c] { onReadyRead(c); });
        connect(s, &QLocalSocket::disconnected, this, [this, c] { dropClient(c); });
    }
}

void Daemon::dropClient(Client *client) {
    if (!m_clients.remove(client->socket))
        return;
    client->socket->disconnect(this);
    client->socket->abort();
    client->socket->deleteLater();
    delete client;
}

void Daemon::onReadyRead(Client *client) {
    client->reader.append(client->socket->readAll());
    QCborMap frame;
    for (;;) {
        const auto state = client->reader.next(frame);
        if (state == tunnelproto::FrameReader::State::needMore)
            return;
        if (state == tunnelproto::FrameReader::State::malformed || !frame.value(kId).isInteger() ||
            !frame.value(kOp).isString()) {
            log(LogType::Default, QStringLiteral("Closed a connection of uid %1 after a malformed frame").arg(client->uid));
            dropClient(client);
            return;
        }
        handleRequest(client, frame);
        if (!m_clients.contains(client->socket))
            return;
    }
}

QCborMap Daemon::configEntry(const TunnelConfiguration &c, uid_t uid) const {
    QCborMap m;
    m.insert(kConfig, tunnelproto::configToCbor(c));
    Tunnel *t = tunnel(uid, c.id);
    m.insert(kStatus, int(t ? t->status() : VpnStatus::disconnected));
    return m;
}

void Daemon::handleRequest(Client *client, const QCborMap &request) {
    const qint64 id = request.value(kId).toInteger();
    QPointer<QLocalSocket> socket = client->socket;
    handle(Caller{client->uid, client->pid}, request, [socket, id](QCborMap body) {
        if (!socket || socket->state() != QLocalSocket::ConnectedState)
            return;
        body.insert(QStringLiteral("re"), id);
        socket->write(tunnelproto::encodeFrame(body));
    });
}

bool Daemon::needsAuthorization(const Caller &caller, const QString &op, const QCborMap &request) const {
    if (caller.uid == 0)
        return false;
    if (op == QLatin1String("start") || op == QLatin1String("stop"))
        return true;
    if (op == QLatin1String("save")) {
        const QCborMap c = request.value(kConfig).toMap();
        return c.value(QStringLiteral("enabled")).toBool() && c.value(QStringLiteral("onDemand")).toBool();
    }
    return false;
}

void Daemon::handle(const Caller &caller, const QCborMap &request, Responder respond) {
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
        QCborMap body;
        body.insert(QStringLiteral("ok"), false);
        body.insert(QStringLiteral("error"),
                    tunnelproto::errorToCbor(vpnerr::make(vpnerr::permissionDenied,
                                                          QStringLiteral("Not permitted to change this computer's network"))));
        respond(body);
    });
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
            QCborArray arr;
            for (const TunnelConfiguration &c : m_store.list(uid))
                arr.append(configEntry(c, uid));
            QCborMap r;
            r.insert(QStringLiteral("configs"), arr);
            ok(r);
        } else if (op == QLatin1String("get")) {
            auto c = m_store.get(uid, configId);
            if (!c)
                throw stale;
            ok(configEntry(*c, uid));
        } else if (op == QLatin1String("save")) {
            QString why;
            auto c = tunnelproto::configFromCbor(request.value(kConfig).toMap(), &why);
            if (!c)
                throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("Invalid VPN configuration: ") + why);
            if (c->protocol) {
                const QString pid = c->protocol->providerBundleIdentifier;
                if (Provider *p = provider(pid)) {
                    if (auto e = p->validate(*c->protocol))
                        throw *e;
                } else if (pid != QLatin1String(kWireGuardProviderId) && pid != QLatin1String(kOpenVPNProviderId)) {
                    throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("No tunnel provider \"%1\"").arg(pid));
                }
            }
            const TunnelConfiguration stored = m_store.save(uid, *c);
            ensureTunnel(uid, stored)->applyOnDemand();
            ok(configEntry(stored, uid));
        } else if (op == QLatin1String("remove")) {
            if (!m_store.remove(uid, configId))
                throw stale;
            auto it = m_tunnels.find({uid, configId});
            if (it != m_tunnels.end()) {
                Tunnel *t = it->second;
                m_tunnels.erase(it);
                m_retiring.append(t);
                t->remove();
            }
            ok({});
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
