/*
 * Reads the exported tray menu back over a session bus, the way a desktop panel does, and compares
 * it with the model held by StatusBarMgr. The test starts a fake tray host, fills ProfileStorage
 * and AppState, and only then sets up the tray icon, which needs a host to be present. A second
 * bus connection asks the icon for its menu path and that menu for its layout. readLayout()
 * flattens the reply into Entry rows, which are matched by position with the model's items.
 * Without a session bus the test is skipped.
 */
#include "support/ToviTest.h"

#include "app/AppState.h"
#include "fakes/FakeStatusNotifierWatcher.h"
#include "platform/MotionPreference.h"
#include "storage/ProfileStorage.h"
#include "ui/main/widgets/StatusBarMgr.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMenu>
#include <QSystemTrayIcon>

namespace tovi {
namespace {

// One top-level row of the exported menu. A row is enabled and visible unless the reply says
// otherwise, because dbusmenu leaves out properties that have their default value.
struct Entry {
    QString label;
    bool enabled = true;
    bool visible = true;
    bool separator = false;
    bool submenu = false;
};

// A layout node is a structure of id, properties and an array of child nodes, each wrapped in a
// variant. The root at depth 0 is only the container and adds no row; its children at depth 1 add
// one each, in menu order.
void readLayout(const QDBusArgument &arg, QList<Entry> &out, int depth) {
    int id = 0;
    QVariantMap props;
    arg.beginStructure();
    arg >> id >> props;
    if (depth > 0) {
        Entry e;
        e.label = props.value("label").toString();
        // A missing property has to read as true here; a plain toBool() on an absent value would
        // turn ordinary rows into disabled ones.
        e.enabled = props.value("enabled", true).toBool();
        e.visible = props.value("visible", true).toBool();
        e.separator = props.value("type").toString() == "separator";
        e.submenu = props.value("children-display").toString() == "submenu";
        out << e;
    }
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        // The child is taken out even when it is not looked into, because reading is what moves
        // the argument forward. Without it atEnd() would never become true for a submenu.
        arg >> child;
        // Only the top level: the submenu's own rows are not part of the check.
        if (depth == 0)
            readLayout(qvariant_cast<QDBusArgument>(child.variant()), out, depth + 1);
    }
    arg.endArray();
    arg.endStructure();
}

// The label as a panel shows it: dbusmenu marks the access key with '_'
// and writes a literal one doubled (Qt marks our doubled '&' as "_&").
QString shown(QString label) {
    // The doubled underscores are parked as a control character first, since removing single ones
    // would take them away too. So "R_&D Lab" becomes "R&D Lab", and "a__b" becomes "a_b".
    label.replace(QStringLiteral("__"), QStringLiteral("\x01")).remove(QLatin1Char('_'));
    return label.replace(QChar(1), QLatin1Char('_'));
}

// Waits for a real bus round trip while this thread keeps answering Qt's
// side of the conversation.
QDBusMessage callAndWait(QDBusConnection bus, const QDBusMessage &msg) {
    // The tray icon being asked lives in this same thread, so a blocking call would keep it from
    // answering. A call without an answer ends after 10,000 ms with an error message, which also
    // leaves the loop; callers therefore check the reply's type.
    QDBusPendingCallWatcher watcher(bus.asyncCall(msg, 10000));
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    if (!watcher.isFinished())
        loop.exec();
    return watcher.reply();
}

class TrayDbusMenuTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        SharedInstances::install<MotionPreference>(std::make_unique<FakeMotionPreference>());
    }
};

TEST_F(TrayDbusMenuTest, exportedMenuCarriesTheModelsTitlesAndFlags) {
    test::FakeStatusNotifierWatcher watcher;
    if (!watcher.start())
        GTEST_SKIP() << "no private session bus";

    VPNProfile home;
    home.id = QUuid::createUuid();
    // The ampersand takes the name through both escapings, Qt's doubled one and the dbusmenu
    // access key mark, before it is compared again.
    home.name = QStringLiteral("R&D Lab");
    home.serverAddress = QStringLiteral("lab.example.net");
    home.rawConfig = QStringLiteral("[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = K\nAllowedIPs = 0.0.0.0/0\n");
    // The copies keep the configuration but need an id of their own, because AppState finds
    // connections by id. The three end up connected, never started and disconnecting.
    VPNProfile other = home;
    other.id = QUuid::createUuid();
    other.name = QStringLiteral("Travel");
    other.serverAddress = QStringLiteral("travel.example.net");
    VPNProfile leaving = other;
    leaving.id = QUuid::createUuid();
    leaving.name = QStringLiteral("Leaving");
    leaving.serverAddress = QStringLiteral("leaving.example.net");
    for (const auto &p : {home, other, leaving})
        ProfileStorage::shared().addOrUpdate(p);
    AppState::shared().startConn(home);
    AppState::shared().updateStatus(VPNStatus::connected(QStringLiteral("srv")), home.id);
    AppState::shared().conn(home.id)->trafficRecord->stats.total = {4096, 1024};
    AppState::shared().startConn(leaving);
    AppState::shared().updateStatus(VPNStatus::disconnecting(), leaving.id);

    StatusBarMgr &bar = StatusBarMgr::shared();
    bar.setup();
    ASSERT_NE(bar.trayIcon(), nullptr) << "Qt did not see the fake tray host";
    // Registration arrives through bus messages handled by this thread, so events are pumped for
    // up to ten seconds until the item shows up.
    const QDeadlineTimer deadline(10000);
    while (watcher.items().isEmpty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_FALSE(watcher.items().isEmpty()) << "the tray icon never registered";
    const QString service = watcher.items().first();

    // The reader has its own named connection, so it meets the tray as a separate bus client. The
    // same name is used to drop it at the end.
    QDBusConnection reader = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "tovi-test-panel");
    auto menuPath = QDBusMessage::createMethodCall(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                                   "Get");
    menuPath << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
    const QDBusMessage pathReply = callAndWait(reader, menuPath);
    ASSERT_EQ(pathReply.type(), QDBusMessage::ReplyMessage) << pathReply.errorMessage().toStdString();
    // Get returns the value inside a variant, which is opened to reach the object path. A value of
    // another type gives an empty path, which the next assertion catches.
    const QString path = qvariant_cast<QDBusVariant>(pathReply.arguments().value(0)).variant()
                             .value<QDBusObjectPath>()
                             .path();
    ASSERT_FALSE(path.isEmpty());

    auto layout = QDBusMessage::createMethodCall(service, path, "com.canonical.dbusmenu", "GetLayout");
    // Starts at the root item 0, goes down without a depth limit (-1), and asks for all properties
    // through the empty list.
    layout << 0 << -1 << QStringList{};
    const QDBusMessage reply = callAndWait(reader, layout);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    ASSERT_EQ(reply.arguments().size(), 2);
    QList<Entry> entries;
    // The first reply argument is the layout's revision number; the second is the root node.
    readLayout(qvariant_cast<QDBusArgument>(reply.arguments().at(1)), entries, 0);

    // Every model line has its exported entry, in order, with its flags.
    const auto &items = bar.menuContent().items();
    ASSERT_EQ(entries.size(), items.size());
    for (int i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i].title.toStdString());
        EXPECT_EQ(entries[i].separator, items[i].isSeparator());
        EXPECT_EQ(entries[i].visible, items[i].visible);
        // Separators have no title or action to compare, so only their kind and visibility count.
        if (items[i].isSeparator())
            continue;
        EXPECT_EQ(entries[i].enabled, items[i].enabled);
        EXPECT_EQ(entries[i].submenu, items[i].role == StatusBarModel::MenuItem::Role::traffic);
        EXPECT_EQ(shown(entries[i].label), items[i].title);
    }
    // The loop above compares the export with the model, which would also agree if both lacked a
    // line. These fixed titles make sure the expected lines are really there.
    QStringList labels;
    for (const Entry &e : entries)
        if (e.visible && !e.separator)
            labels << shown(e.label);
    EXPECT_TRUE(labels.contains("Settings"));
    EXPECT_TRUE(labels.contains("Disconnect All"));
    EXPECT_TRUE(labels.contains("Fully Quit"));
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const QString &l) { return l.startsWith("R&D Lab"); }))
        << labels.join(" | ").toStdString();
    const auto leavingLine = std::find_if(entries.begin(), entries.end(),
                                          [](const Entry &e) { return e.label.startsWith("Leaving"); });
    ASSERT_NE(leavingLine, entries.end());
    // A connection that is already stopping keeps its line, but the line cannot be chosen.
    EXPECT_FALSE(leavingLine->enabled);
    QDBusConnection::disconnectFromBus("tovi-test-panel");
}

} // namespace
} // namespace tovi
