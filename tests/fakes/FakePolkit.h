#pragma once
// A polkit authority of our own on a private message bus: CheckAuthorization
// answered by uid, each check kept. For the daemon's access policy, in
// process and end to end (the daemon is pointed at the bus with
// --bus-address). Header-only: the test areas that use it link no fakes.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <memory>
#include <utility>

namespace tovi::test {

// org.freedesktop.PolicyKit1.Authority.CheckAuthorization, deciding by uid.
class FakeAuthority : public QDBusVirtualObject {
public:
    struct Check {
        QString kind;
        QVariantMap subject;
        QString action;
        uint flags = 0;
    };
    QList<Check> checks;
    QSet<qint32> allowed;
    // While set, answers wait, as while a prompt is open, until release().
    bool holdAnswers = false;
    void release() {
        for (auto &[connection, reply] : std::exchange(m_held, {}))
            connection.send(reply);
    }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.member() != QLatin1String("CheckAuthorization"))
            return false;
        const QList<QVariant> args = message.arguments();
        Check c;
        const QDBusArgument subject = args.value(0).value<QDBusArgument>();
        subject.beginStructure();
        subject >> c.kind >> c.subject;
        subject.endStructure();
        c.action = args.value(1).toString();
        c.flags = args.value(3).toUInt();
        checks.append(c);
        const bool yes = c.kind == QLatin1String("unix-process") && allowed.contains(c.subject.value("uid").toInt());
        QDBusArgument result;
        result.beginStructure();
        result << yes << false << QMap<QString, QString>();
        result.endStructure();
        const QDBusMessage reply = message.createReply(QVariant::fromValue(result));
        if (holdAnswers)
            m_held.append({connection, reply});
        else
            connection.send(reply);
        return true;
    }

private:
    QList<std::pair<QDBusConnection, QDBusMessage>> m_held;
};

// A dbus-daemon of its own, for fakes of system services; gone with it.
class PrivateBus {
public:
    ~PrivateBus() {
        if (m_connection)
            QDBusConnection::disconnectFromBus(m_name);
        m_bus.kill();
        m_bus.waitForFinished();
    }
    // Empty when it runs; otherwise why not (for a skip).
    QString start() {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            return QStringLiteral("dbus-daemon not installed");
        m_bus.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address"});
        if (!m_bus.waitForReadyRead(10000))
            return QStringLiteral("dbus-daemon did not start");
        address = QString::fromUtf8(m_bus.readLine()).trimmed();
        static int serial = 0;
        m_name = QStringLiteral("tovi-test-fakes-%1").arg(++serial);
        m_connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, m_name));
        return m_connection->isConnected() ? QString() : QStringLiteral("no connection to the private bus");
    }
    QDBusConnection &connection() { return *m_connection; }
    // Serves `authority` as the system's polkit.
    bool servePolkit(FakeAuthority &authority) {
        return m_connection->registerService(QStringLiteral("org.freedesktop.PolicyKit1")) &&
               m_connection->registerVirtualObject(QStringLiteral("/org/freedesktop/PolicyKit1/Authority"), &authority);
    }

    QString address;

private:
    QProcess m_bus;
    QString m_name;
    std::unique_ptr<QDBusConnection> m_connection;
};

} // namespace tovi::test
