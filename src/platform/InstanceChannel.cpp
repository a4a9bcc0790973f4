#include "platform/InstanceChannel.h"

#include "base/Shared.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi {

InstanceChannel &InstanceChannel::shared() {
    return SharedInstances::get<InstanceChannel>([] { return std::make_unique<LocalInstanceChannel>(); });
}

QString LocalInstanceChannel::defaultSocketPath() {
    QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (runtime.isEmpty())
        runtime = QStringLiteral("/tmp/tovi-%1").arg(getuid());
    return runtime + QStringLiteral("/tovi/instance.sock");
}

LocalInstanceChannel::LocalInstanceChannel(QString socketPath) : m_path(std::move(socketPath)) {}

LocalInstanceChannel::~LocalInstanceChannel() {
    if (m_server)
        m_server->close();
}

static bool ensurePrivateDir(const QString &dir) {
    QDir().mkpath(dir);
    struct stat st{};
    if (lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return false;
    return chmod(QFile::encodeName(dir).constData(), 0700) == 0;
}

bool LocalInstanceChannel::listen() {
    const QString dir = QFileInfo(m_path).absolutePath();
    if (!ensurePrivateDir(dir)) {
        qWarning("InstanceChannel: the runtime directory is not private to this user");
        return true; // run without the channel rather than not at all
    }
    {
        // Someone answering means another instance runs.
        QLocalSocket probe;
        probe.connectToServer(m_path);
        if (probe.waitForConnected(500)) {
            probe.disconnectFromServer();
            return false;
        }
    }
    QLocalServer::removeServer(m_path); // stale socket of a crashed instance
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        qWarning("InstanceChannel: cannot listen: %s", qPrintable(m_server->errorString()));
        return true;
    }
    connect(m_server, &QLocalServer::newConnection, this, &LocalInstanceChannel::onNewConnection);
    return true;
}

void LocalInstanceChannel::onNewConnection() {
    while (QLocalSocket *sock = m_server->nextPendingConnection()) {
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (getsockopt(int(sock->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
            sock->abort();
            sock->deleteLater();
            continue;
        }
        connect(sock, &QLocalSocket::disconnected, sock, &QObject::deleteLater);
        connect(sock, &QLocalSocket::readyRead, this, [this, sock] {
            if (!sock->canReadLine()) {
                if (sock->bytesAvailable() > maxRequestBytes)
                    sock->abort();
                return;
            }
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
