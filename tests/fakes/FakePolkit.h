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
        QString cancellationId;
    };
    QList<Check> checks;
    // The checks withdrawn (CancelCheckAuthorization), by cancellation id.
    QStringList withdrawn;
    QSet<qint32> allowed;
    // While set, answers wait, as while a prompt is open, until release().
    bool holdAnswers = false;
    void release() {
        for (auto &held : std::exchange(m_held, {}))
            held.connection.send(held.reply);
    }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.member() == QLatin1String("CancelCheckAuthorization")) {
            // As polkit does: the check still open is answered Cancelled.
            const QString id = message.arguments().value(0).toString();
            withdrawn << id;
            for (qsizetype i = 0; i < m_held.size(); ++i)
                if (!id.isEmpty() && m_held[i].cancellationId == id) {
                    const Held held = m_held.takeAt(i);
                    held.connection.send(held.request.createErrorReply(
                        QStringLiteral("org.freedesktop.PolicyKit1.Error.Cancelled"), QStringLiteral("Cancelled")));
                    break;
                }
            connection.send(message.createReply());
            return true;
        }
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
        c.cancellationId = args.value(4).toString();
        checks.append(c);
        const bool yes = c.kind == QLatin1String("unix-process") && allowed.contains(c.subject.value("uid").toInt());
        QDBusArgument result;
        result.beginStructure();
        result << yes << false << QMap<QString, QString>();
        result.endStructure();
        const QDBusMessage reply = message.createReply(QVariant::fromValue(result));
        if (holdAnswers)
            m_held.append({connection, message, reply, c.cancellationId});
        else
            connection.send(reply);
        return true;
    }

private:
    struct Held {
        QDBusConnection connection;
        QDBusMessage request;
        QDBusMessage reply;
        QString cancellationId;
    };
    QList<Held> m_held;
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
