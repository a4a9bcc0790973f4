/*
 * Runs the node list from stored pairing to visible cards. SetUp starts the service, writes its
 * origin into the settings and registers the pairing's public key with it, so the client can be
 * accepted when the window loads. The test adds nodes, shows the window and polls the card labels,
 * then reads the service's request log to confirm that the list was really fetched.
 */
#include "fakes/FakeNodeService.h"
#include "support/FakeMainVMDeps.h"
#include "support/RealLoop.h"
#include "support/ToviTest.h"

#include "base/AppInfo.h"
#include "companion/CryptoMgr.h"
#include "nodes/ToviAPI.h"
#include "nodes/manage/HostedVM.h"
#include "platform/LaunchAtLogin.h"
#include "storage/Keychain.h"
#include "ui/detail/widgets/NodeCardV.h"
#include "ui/detail/widgets/NodeDetailV.h"
#include "ui/main/widgets/MainWindowMgr.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QThreadPool>

namespace tovi {
namespace {

// The app's main window, signed in from a stored pairing, against the fake
// node service on loopback through the real client: showing the window loads
// the node list and lists every node.
class MainWindowNodesTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
        ASSERT_TRUE(service.start());
        test::HttpsFakeServer::trustCertificate(true);
        defaults().setValue(AppInfo::settingKey(AppInfo::Service::nodeService), service.origin());
        SharedInstances::install<LoginItemService>(std::make_unique<FakeLoginItemService>());
        CryptoMgr &c = CryptoMgr::shared();
        // The identity must exist before registerDevice dereferences signPk(). The ids "A1" and
        // "V1" must also match in both calls, which take them in opposite order.
        ASSERT_TRUE(c.generatePairingIdentity());
        c.saveAppPairing("A1", "V1", "N", "n", {"sso"});
        service.registerDevice("V1", "A1", *c.signPk());
        ToviAPI::shared().isOffline = [] { return false; };
    }
    void TearDown() override {
        MainWindowMgr::shared().closeMainWindow();
        // Waiting and settling alternate because handling one job's result may start another; a
        // single wait could miss that later work.
        for (int i = 0; i < 5; ++i) {
            QThreadPool::globalInstance()->waitForDone();
            settle();
        }
        test::HttpsFakeServer::trustCertificate(false);
        ToviTest::TearDown();
    }
    QStringList cardNames() {
        QStringList names;
        QMainWindow *w = MainWindowMgr::shared().window();
        if (!w)
            return names;
        for (NodeCardV *card : w->findChildren<NodeCardV *>())
            if (auto *label = card->findChild<QLabel *>(QStringLiteral("cardName")))
                names << label->text();
        // Sorted so that comparisons don't depend on widget order. Duplicates stay, so the size
        // counts labelled cards.
        names.sort();
        return names;
    }

    test::FakeNodeService service;
    test::FakeMainVMWorld world;
};

TEST_F(MainWindowNodesTest, ShowingTheWindowListsTheServicesNodes) {
    service.addNode(QJsonObject{{"id", 3}, {"name", "Frankfurt VPS"}, {"node_type", "private"}, {"online", "online"}});
    service.addNode(QJsonObject{{"id", 7}, {"name", "Home & <b>Lab</b>"}, {"node_type", "private"}});
    MainWindowMgr &mgr = MainWindowMgr::shared();
    // These hooks go in before showMainWindow(), which runs with them.
    mgr.mainVMDeps = [this] { return world.deps(); };
    mgr.host.isExposed = [](QWidget *) { return true; };
    mgr.host.applicationHidden = [] { return false; };
    ASSERT_TRUE(mgr.hostedVM().sessionLoggedIn());
    mgr.showMainWindow();
    ASSERT_TRUE(test::waitUntil([&] { return cardNames().size() == 2; }, 20)) << cardNames().join(", ").toStdString();
    EXPECT_EQ(cardNames(), (QStringList{"Frankfurt VPS", "Home & <b>Lab</b>"}));
    bool listed = false;
    // One accepted request is enough; others may appear in the log. The target must match exactly,
    // without a query string.
    for (const test::FakeNodeService::Seen &s : service.seen)
        listed = listed || (s.request.target == "/api/nodes" && s.verdict == "ok");
    EXPECT_TRUE(listed);
    // text() returns the raw string even for rich text, so the name comparison alone would not
    // notice "<b>Lab</b>" being drawn as bold "Lab".
    for (QLabel *label : mgr.window()->findChildren<QLabel *>(QStringLiteral("cardName")))
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

} // namespace
} // namespace tovi
