#include "platform/InstanceChannel.h"

#include "base/Clock.h"
#include "base/Shared.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi {

InstanceChannel &InstanceChannel::shared() {
    return SharedInstances::get<InstanceChannel>([] { return std::make_unique<LocalInstanceChannel>(); });
}

namespace {

// A real folder (not a link) of `uid`, 0700: what logind makes for a session.
bool isRuntimeFolderOf(const QString &dir, uid_t uid) {
    struct stat st{};
    return lstat(QFile::encodeName(dir).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid
        && (st.st_mode & 07777) == 0700;
}

} // namespace

QString LocalInstanceChannel::defaultSocketPath() {
    return socketPathFor(QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")), QStringLiteral("/run/user/%1").arg(getuid()),
                         getuid());
}

QString LocalInstanceChannel::socketPathFor(const QString &runtimeDir, const QString &logindDir, uid_t uid) {
    if (!runtimeDir.isEmpty())
        return runtimeDir + QStringLiteral("/tovi/instance.sock");
    if (isRuntimeFolderOf(logindDir, uid))
        return logindDir + QStringLiteral("/tovi/instance.sock");
    // In the shared temporary folder: made by us alone, or refused.
    return QStringLiteral("/tmp/tovi-%1/instance.sock").arg(uid);
}

LocalInstanceChannel::LocalInstanceChannel(QString socketPath) : m_path(std::move(socketPath)) {}

LocalInstanceChannel::~LocalInstanceChannel() {
    if (m_server)
        m_server->close();
}

namespace {

// Whoever owns a folder on the way can swap what lies below it: the parent
// must be the user's or root's, and open to others only as a sticky folder
// of root's (like /tmp).
bool trustedParent(const QString &dir) {
    struct stat st{};
    if (lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (st.st_uid != getuid() && st.st_uid != 0)
        return false;
    return !(st.st_mode & (S_IWGRP | S_IWOTH)) || ((st.st_mode & S_ISVTX) && st.st_uid == 0);
}

// Makes `dir` a folder only this user can reach, or says why it cannot be.
bool ensurePrivateDir(const QString &dir, QString &why) {
    const QString parent = QFileInfo(dir).absolutePath();
    QDir().mkpath(parent);
    if (!trustedParent(parent)) {
        why = QStringLiteral("the folder %1 can be changed by another user").arg(parent);
        return false;
    }
    const QByteArray path = QFile::encodeName(dir);
    if (mkdir(path.constData(), 0700) == 0) {
        // Ours from the start; the umask may have taken bits mkdir needed.
        if (chmod(path.constData(), 0700) == 0)
            return true;
        why = QStringLiteral("the folder %1 cannot be closed to others: %2").arg(dir, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    if (errno != EEXIST) {
        why = QStringLiteral("the folder %1 cannot be made: %2").arg(dir, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct stat st{};
    if (lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = QStringLiteral("%1 is not a folder").arg(dir);
        return false;
    }
    if (st.st_uid != getuid()) {
        why = QStringLiteral("the folder %1 belongs to another user").arg(dir);
        return false;
    }
    // Others may have put something in a folder they could write to.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = QStringLiteral("the folder %1 is open to other users").arg(dir);
        return false;
    }
    // Ours and closed to writers (as an older Tovi made it): closed to readers too now.
    if ((st.st_mode & 077) != 0 && chmod(path.constData(), 0700) != 0) {
        why = QStringLiteral("the folder %1 cannot be closed to others: %2").arg(dir, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    return true;
}

uid_t peerUid(qintptr fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return uid_t(-1);
    return cred.uid;
}

} // namespace

InstanceChannel::Listen LocalInstanceChannel::listen() {
    // Without a channel of our own a second instance could not find this
    // one, or would find another user's: so none runs without one.
    const QString dir = QFileInfo(m_path).absolutePath();
    if (!ensurePrivateDir(dir, m_failure))
        return Listen::noSafeChannel;
    {
        // Someone answering means another instance runs.
        QLocalSocket probe;
        probe.connectToServer(m_path);
        if (probe.waitForConnected(500)) {
            probe.disconnectFromServer();
            return Listen::anotherRuns;
        }
    }
    QLocalServer::removeServer(m_path); // stale socket of a crashed instance
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        m_failure = QStringLiteral("nothing can listen at %1: %2").arg(m_path, m_server->errorString());
        delete m_server;
        m_server = nullptr;
        return Listen::noSafeChannel;
    }
    connect(m_server, &QLocalServer::newConnection, this, &LocalInstanceChannel::onNewConnection);
    return Listen::listening;
}

void LocalInstanceChannel::onNewConnection() {
    while (QLocalSocket *sock = m_server->nextPendingConnection()) {
        if (peerUid(sock->socketDescriptor()) != getuid() || m_open >= maxOpenConnections) {
            sock->abort();
            sock->deleteLater();
            continue;
        }
        ++m_open;
        sock->setProperty("toviCounted", true);
        // Frees the place at once: a closed socket is deleted only when the event loop gets to it.
        const auto release = [this, sock] {
            if (sock->property("toviCounted").toBool()) {
                sock->setProperty("toviCounted", false);
                --m_open;
            }
            sock->deleteLater();
        };
        connect(sock, &QLocalSocket::disconnected, this, release);
        // A request is one short line: a peer that holds the connection
        // without finishing it only holds a descriptor.
        TimerHandle deadline = Clock::shared().after(
            requestTimeout,
            [sock, release] {
                sock->abort();
                release();
            },
            sock);
        connect(sock, &QLocalSocket::readyRead, this, [this, sock, deadline, release]() mutable {
            if (!sock->canReadLine()) {
                if (sock->bytesAvailable() > maxRequestBytes) {
                    deadline.cancel();
                    sock->abort();
                    release();
                }
                return;
            }
            deadline.cancel();
            const QByteArray line = sock->readLine(maxRequestBytes + 1);
            const bool ok = dispatch(line.trimmed());
            sock->write(ok ? "ok\n" : "error\n");
            sock->flush();
            sock->disconnectFromServer();
        });
    }
}

bool LocalInstanceChannel::dispatch(const QByteArray &line) {
    if (line.size() > maxRequestBytes)
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (!doc.isObject())
        return false;
    const QJsonObject o = doc.object();
    const QString cmd = o.value("cmd").toString();
    if (cmd == "open-url" && o.value("url").isString()) {
        Q_EMIT openURLReceived(o.value("url").toString());
        return true;
    }
    if (cmd == "reopen") {
        Q_EMIT reopenReceived();
        return true;
    }
    if (cmd == "update-quit" && o.value("class").isDouble() && o.value("id").isDouble()) {
        Q_EMIT updateQuitReceived(quint32(o.value("class").toDouble()), quint32(o.value("id").toDouble()));
        return true;
    }
    return false;
}

bool LocalInstanceChannel::send(const QByteArray &line) {
    if (line.size() > maxRequestBytes)
        return false;
    QLocalSocket sock;
    sock.connectToServer(m_path);
    if (!sock.waitForConnected(2000))
        return false;
    // The line may carry a token: only a listener of our own uid gets it.
    if (peerUid(sock.socketDescriptor()) != getuid()) {
        qWarning("InstanceChannel: the listener belongs to another user; nothing sent");
        return false;
    }
    sock.write(line + '\n');
    if (!sock.waitForBytesWritten(2000))
        return false;
    while (!sock.canReadLine()) {
        if (!sock.waitForReadyRead(5000))
            return false;
    }
    return sock.readLine().trimmed() == "ok";
}

bool LocalInstanceChannel::sendOpenURL(const QString &url) {
    return send(QJsonDocument(QJsonObject{{"cmd", "open-url"}, {"url", url}}).toJson(QJsonDocument::Compact));
}

bool LocalInstanceChannel::sendReopen() {
    return send(QJsonDocument(QJsonObject{{"cmd", "reopen"}}).toJson(QJsonDocument::Compact));
}

bool LocalInstanceChannel::sendUpdateQuit(quint32 eventClass, quint32 eventID) {
    return send(QJsonDocument(QJsonObject{{"cmd", "update-quit"}, {"class", double(eventClass)}, {"id", double(eventID)}})
                    .toJson(QJsonDocument::Compact));
}

bool FakeInstanceChannel::sendOpenURL(const QString &url) {
    sent << "open-url " + url;
    return deliver;
}

bool FakeInstanceChannel::sendReopen() {
    sent << "reopen";
    return deliver;
}

bool FakeInstanceChannel::sendUpdateQuit(quint32 eventClass, quint32 eventID) {
    sent << QStringLiteral("update-quit %1 %2").arg(eventClass).arg(eventID);
    return deliver;
}

} // namespace tovi
