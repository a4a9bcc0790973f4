#pragma once
// A blocking client of tovi-tunneld's socket, usable in a forked child that
// switched its uid (no event loop, no Qt objects that need one).
#include "platform/tunnel/TunnelProtocol.h"

#include <QCborArray>
#include <QCborMap>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QFile>
#include <cstring>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovi::netlab {

class RawClient {
public:
    explicit RawClient(const QString &socketPath) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(socketPath);
        std::memcpy(addr.sun_path, p.constData(), std::min<size_t>(size_t(p.size()), sizeof addr.sun_path - 1));
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isConnected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // One request; the reply, skipping events. Empty on a closed connection
    // or after `timeoutMs` without an answer.
    QCborMap call(const QString &op, QCborMap args = {}, int timeoutMs = 20000) {
        if (m_fd < 0)
            return {};
        const qint64 id = ++m_nextId;
        args.insert(QStringLiteral("id"), id);
        args.insert(QStringLiteral("op"), op);
        const QByteArray f = tunnelproto::encodeFrame(args);
        qsizetype off = 0;
        while (off < f.size()) {
            const ssize_t n = ::write(m_fd, f.constData() + off, size_t(f.size() - off));
            if (n <= 0)
                return {};
            off += n;
        }
        QCborMap out;
        for (;;) {
            if (m_reader.next(out) == tunnelproto::FrameReader::State::frame) {
                if (out.value(QStringLiteral("re")).toInteger() == id)
                    return out;
                if (out.contains(QStringLiteral("event")))
                    m_events.append(out); // for waitEvent()
                continue;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return {};
            char buf[65536];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                return {};
            m_reader.append(QByteArray(buf, int(n)));
        }
    }
    // Several requests in one write, as a client may send them; their
    // replies in order. Each request holds its "op".
    QList<QCborMap> callAll(QList<QCborMap> requests, int timeoutMs = 20000) {
        return replies(sendAll(std::move(requests)), timeoutMs);
    }
    // The same in two steps, for a daemon that reads them only later: the
    // ids written (none when the write failed), then their replies.
    QList<qint64> sendAll(QList<QCborMap> requests) {
        if (m_fd < 0)
            return {};
        QByteArray all;
        QList<qint64> ids;
        for (QCborMap &r : requests) {
            ids << ++m_nextId;
            r.insert(QStringLiteral("id"), ids.last());
            all += tunnelproto::encodeFrame(r);
        }
        qsizetype off = 0;
        while (off < all.size()) {
            const ssize_t n = ::write(m_fd, all.constData() + off, size_t(all.size() - off));
            if (n <= 0)
                return {};
            off += n;
        }
        return ids;
    }
    QList<QCborMap> replies(const QList<qint64> &ids, int timeoutMs = 20000) {
        QList<QCborMap> out;
        if (m_fd < 0 || ids.isEmpty())
            return out;
        QHash<qint64, QCborMap> byId;
        while (byId.size() < ids.size()) {
            QCborMap frame;
            if (m_reader.next(frame) == tunnelproto::FrameReader::State::frame) {
                if (ids.contains(frame.value(QStringLiteral("re")).toInteger()))
                    byId.insert(frame.value(QStringLiteral("re")).toInteger(), frame);
                else if (frame.contains(QStringLiteral("event")))
                    m_events.append(frame); // for waitEvent()
                continue;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                break;
            char buf[65536];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                break;
            m_reader.append(QByteArray(buf, int(n)));
        }
        for (qint64 id : ids)
            out << byId.value(id);
        return out;
    }
    QCborMap callOn(const QString &op, const QString &configId) {
        QCborMap m;
        m.insert(QStringLiteral("config"), configId);
        return call(op, m);
    }
    // Saves and returns the reply.
    QCborMap save(const TunnelConfiguration &c) {
        QCborMap m;
        m.insert(QStringLiteral("config"), tunnelproto::configToCbor(c));
        return call(QStringLiteral("save"), m);
    }
    VpnStatus status(const QString &configId) {
        return vpnStatusFromInt(callOn(QStringLiteral("get"), configId).value(QStringLiteral("status")).toInteger());
    }
    // Waits for the daemon's status event of `configId` reporting `s` (sent
    // as the change happens, to every connection of the user); false after
    // `timeoutMs` without it or on a closed connection. `event` gets that event.
    bool waitEvent(const QString &configId, VpnStatus s, int timeoutMs = 15000, QCborMap *event = nullptr) {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            QCborMap frame;
            if (!m_events.isEmpty())
                frame = m_events.takeFirst();
            if (!frame.isEmpty() || m_reader.next(frame) == tunnelproto::FrameReader::State::frame) {
                if (frame.value(QStringLiteral("event")).toString() == QLatin1String("status") &&
                    frame.value(QStringLiteral("config")).toString() == configId &&
                    vpnStatusFromInt(frame.value(QStringLiteral("status")).toInteger()) == s) {
                    if (event)
                        *event = frame;
                    return true;
                }
                continue;
            }
            const qint64 left = timeoutMs - waited.elapsed();
            pollfd p{m_fd, POLLIN, 0};
            if (m_fd < 0 || left <= 0 || ::poll(&p, 1, int(left)) <= 0)
                return false;
            char buf[65536];
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            m_reader.append(QByteArray(buf, int(n)));
        }
    }
    bool waitStatus(const QString &configId, VpnStatus s, int timeoutMs = 15000) {
        for (int waited = 0; waited < timeoutMs; waited += 100) {
            if (status(configId) == s)
                return true;
            ::usleep(100000);
        }
        return false;
    }

private:
    int m_fd = -1;
    qint64 m_nextId = 0;
    tunnelproto::FrameReader m_reader;
    QList<QCborMap> m_events; // events that came while a call waited for its reply
};

// The id of the saved configuration of `profileId`, for a caller that did
// not save it itself (another process of the same user); empty when none.
inline QString configIdOf(RawClient &c, const QString &profileId) {
    for (const QCborValue &v : c.call(QStringLiteral("list")).value(QStringLiteral("configs")).toArray()) {
        const auto config = tunnelproto::configFromCbor(v.toMap().value(QStringLiteral("config")).toMap());
        if (config && config->protocol && config->protocol->providerString(QStringLiteral("profileId")) == profileId)
            return config->id;
    }
    return {};
}

// A WireGuard configuration record as the app saves it.
inline TunnelConfiguration wireGuardRecord(const QString &text, const QString &profileId, bool onDemand = false) {
    TunnelConfiguration c;
    TunnelProviderProtocol p;
    p.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
    p.serverAddress = QStringLiteral("198.18.0.1");
    p.providerConfiguration = {{QStringLiteral("wgConfig"), text}, {QStringLiteral("profileId"), profileId}};
    c.protocol = p;
    c.localizedDescription = QStringLiteral("WireGuard - lab");
    c.enabled = true;
    c.onDemandEnabled = onDemand;
    if (onDemand)
        c.onDemandRules = {OnDemandRule{}};
    return c;
}

// Starts `body` in a child process as uid/gid `id` (nobody by default); its
// pid, for waitChild().
inline pid_t startAs(const std::function<int()> &body, uid_t id = 65534) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    return child;
}

// The same with a connection of its own to `socket` handed to `body` (which
// returns 99 when none can be made).
inline pid_t startClientAs(uid_t id, const QString &socket, const std::function<int(RawClient &)> &body) {
    return startAs([&] {
        RawClient c(socket);
        return c.isConnected() ? body(c) : 99;
    }, id);
}

// The exit code of a child of startAs() (0 = every step passed; otherwise
// the failed step) once it has ended.
inline int waitChild(pid_t child) {
    int status = 0;
    // This process goes on serving meanwhile: a fake it runs (polkit on a
    // private bus) may be what the daemon asks about the child's requests.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ::usleep(2000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Runs `body` in a child process as uid/gid `id` (nobody by default) and
// returns its exit code.
inline int runAs(const std::function<int()> &body, uid_t id = 65534) { return waitChild(startAs(body, id)); }

} // namespace tovi::netlab
