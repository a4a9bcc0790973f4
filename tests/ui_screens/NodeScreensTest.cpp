// Screenshots of the node card's states and of every node page state, in
// the DetailScreens fixture.
#include "DetailScreenFixture.h"

#include "app/AppState.h"
#include "fakes/FakeQVLogoutMgr.h"
#include "fakes/FakeToviAPI.h"
#include "fakes/RecordingConnectSeams.h"
#include "nodes/HostedDeviceKey.h"
#include "nodes/manage/HostedVM.h"
#include "platform/Clipboard.h"
#include "storage/Keychain.h"
#include "storage/ProfileStorage.h"
#include "storage/PrivateHTTPSession.h"
#include "ui/detail/widgets/NodeCardV.h"
#include "ui/detail/widgets/NodeDetailV.h"
#include "vpn/VPNMgr.h"

#include <QFrame>
#include <QVBoxLayout>

namespace tovi {
namespace {

// Puts a signed-in user, a set of nodes and their stored profiles into the shared HostedVM and
// AppState, then renders widgets from that state and saves them as images. The node id ties it
// together: node() makes the node, saved() stores a profile carrying the same id, and record()
// gives that profile a connection. Since the view model and app state are shared, what a test sets
// stays in force for its later shots until the test undoes it.
class NodeDetailScreens : public test::DetailScreenFixture {
protected:
    void SetUp() override {
        DetailScreenFixture::SetUp();
        SharedInstances::install<Clipboard>(std::make_unique<FakeClipboard>());
        defaults().setValue(Keychain::legacyMigrationDoneKey, true);
        // install() hands back the base type, so the cast recovers the fake for scripting. The
        // pointer is good only while this instance stays installed.
        api = &static_cast<test::FakeToviAPI &>(
            SharedInstances::install<ToviAPI>(std::make_unique<test::FakeToviAPI>()));
        api->replyVault(QStringLiteral("V1"));
        api->peerDelay = -1; // a registration in flight stays in flight
        SharedInstances::install<QVLogoutMgr>(std::make_unique<test::FakeQVLogoutMgr>());
        // A failed login ends SetUp here, and GoogleTest then skips the test body. The login has
        // to come before any call to node(), which reads the signed-in uid.
        ASSERT_TRUE(test::logInForTest());
        ensureHostedDeviceKey();
    }
    HostedNode node(qint64 id, const QString &name, const QString &type = QStringLiteral("private")) {
        HostedNode n;
        n.id = id;
        n.name = name;
        n.nodeType = type;
        n.online = QStringLiteral("online");
        n.uid = AppState::shared().uid();
        n.serverAddr = QStringLiteral("203.0.113.%1").arg(id);
        return n;
    }
    VPNProfile saved(qint64 id, const QString &name) {
        VPNProfile p;
        p.id = QUuid::createUuid();
        p.name = name;
        p.hostedNodeId = id;
        p.rawConfig = QStringLiteral("[Interface]\nAddress = 10.0.%1.2/32\n[Peer]\n"
                                     "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                                     "AllowedIPs = 10.0.%1.1/32\nEndpoint = 203.0.113.%1:51820\n")
                          .arg(id);
        EXPECT_TRUE(ProfileStorage::shared().addOrUpdate(p));
        return p;
    }
    void record(const VPNProfile &p, const VPNStatus &status, VPNTraffic traffic = {}) {
        AppState &s = AppState::shared();
        s.startConn(p);
        s.updateStatus(status, p.id);
        // With both counters at zero, as in the default argument, the connection's traffic is not
        // touched.
        if (traffic.bytesIn || traffic.bytesOut)
            s.setConnTraffic(p.id, traffic);
    }
    // A node page at a fixed size.
    void savePage(const HostedNode &n, const QString &base, std::function<void(NodeDetailV &)> before = {},
                  std::function<QList<ToviAPI::ACLUser>()> acl = {}) {
        NodeDetailModel::Deps d;
        // An exception thrown by `acl` is kept in the task and rethrown where the page awaits it,
        // which is how a test simulates a failed load. Without `acl` the list loads empty.
        d.listACL = [acl](qint64, CancellationToken) -> QCoro::Task<QList<ToviAPI::ACLUser>> {
            co_return acl ? acl() : QList<ToviAPI::ACLUser>{};
        };
        d.disconnect = [](const VPNProfile &) {};
        NodeDetailV page([] {}, HostedVM::shared(), AppState::shared(), n, d);
        page.resize(520, 760);
        page.show();
        settle();
        // Runs on a page already shown and settled, so changes made through its model land on top
        // of the page's initial state and are in the image.
        if (before)
            before(page);
        save(page, base);
    }
    test::FakeToviAPI *api = nullptr;
};

TEST_P(NodeDetailScreens, nodeCards) {
    HostedVM &vm = HostedVM::shared();
    // The angle brackets and ampersand are deliberate test input: a label that treated the name as
    // rich text or as a mnemonic would show it altered.
    HostedNode add = node(3, QStringLiteral("Home <Lab> & NAS"));
    add.uid = QStringLiteral("friend");
    add.geoCC = QStringLiteral("de");
    add.geoCity = QStringLiteral("Berlin");
    HostedNode ssh = node(4, QStringLiteral("Office"));
    HostedNode locked = node(5, QStringLiteral("Backup"));
    locked.status = QStringLiteral("locked");
    locked.online = QStringLiteral("offline");
    HostedNode invite = node(6, QStringLiteral("Invited node"));
    invite.isInvite = true;
    invite.uid = QStringLiteral("friend");
    invite.geoCC = QStringLiteral("fr");
    HostedNode syncing = node(7, QStringLiteral("Syncing node"));
    HostedNode prepSync = node(8, QStringLiteral("First connect"));
    HostedNode prep = node(9, QStringLiteral("Saved, preparing"));
    HostedNode connecting = node(10, QStringLiteral("Connecting node"));
    HostedNode up = node(11, QStringLiteral("Amsterdam"));
    up.geoCC = QStringLiteral("nl");
    up.geoCity = QStringLiteral("Amsterdam");
    HostedNode pub = node(12, QStringLiteral("Tokyo"), QStringLiteral("vip"));
    pub.uid.reset();
    HostedNode pending = node(13, QStringLiteral("New VPS"));
    pending.status = QStringLiteral("pending");
    pending.online = QStringLiteral("maintenance");
    HostedNode stopping = node(14, QStringLiteral("Stopping node"));
    // The list holds copies, so a change to one of the locals after this point reaches neither the
    // view model nor the cards.
    const QList<HostedNode> nodes{add,        ssh, locked, invite, syncing, prepSync, prep,
                                  connecting, up,  pub,    pending, stopping};
    vm.setNodes(nodes);

    saved(4, ssh.name);
    vm.setRouteMode(HostedRouteMode::sshOnly, ssh);
    vm.setCustomPorts(QStringLiteral("8080, 443"), ssh);
    saved(9, prep.name);
    const VPNProfile c = saved(10, connecting.name);
    const VPNProfile u = saved(11, up.name);
    const VPNProfile p = saved(12, pub.name);
    const VPNProfile s = saved(14, stopping.name);
    settle();
    vm.beginPeerSync(7, std::nullopt);
    // Node 8 has no stored profile while node 9 got one above, so the two connects start from
    // different states. Both stay in progress because the fake API never finishes a registration.
    vm.connectNode(prepSync);
    vm.connectNode(prep);
    record(c, VPNStatus::connecting());
    // Whatever is stamped from this clock until it is moved forward again is 3725 s old when the
    // cards are built, that is 1 h 2 min 5 s. The connecting node is recorded before the shift and
    // so keeps the present time.
    clock().setNow(clock().now().addSecs(-3725));
    // The shift by 20 turns MiB into bytes: 734 MiB is 769654784 bytes and 41 MiB is 42991616.
    record(u, VPNStatus::connected(QStringLiteral("ams")), {quint64(734) << 20, quint64(41) << 20});
    record(p, VPNStatus::connected(QStringLiteral("tyo")));
    record(s, VPNStatus::connected(QStringLiteral("stp")));
    // Only the status changes here, without a second startConn(), so the card shows an established
    // connection being stopped.
    AppState::shared().updateStatus(VPNStatus::disconnecting(), s.id);
    clock().setNow(clock().now().addSecs(3725));
    settle();

    QWidget host;
    host.resize(460, 1);
    auto *col = new QVBoxLayout(&host);
    col->setContentsMargins(8, 8, 8, 8);
    col->setSpacing(0);
    bool first = true;
    for (const HostedNode &n : nodes) {
        // Lines go between cards only: twelve cards get eleven lines. The host is the parent of
        // both and deletes them when it goes out of scope.
        if (!first) {
            auto *line = new QFrame(&host);
            line->setFrameShape(QFrame::HLine);
            line->setForegroundRole(QPalette::Mid);
            col->addWidget(line);
        }
        first = false;
        auto *card = new NodeCardV(n, vm, AppState::shared(), [] {}, &host);
        card->setFixedHeight(56);
        col->addWidget(card);
    }
    // Replaces the placeholder height of 1 with what the layout asks for; the cards alone take 12
    // × 56 = 672 pixels.
    host.adjustSize();
    save(host, QStringLiteral("node-cards"));
}

TEST_P(NodeDetailScreens, nodePages) {
    HostedVM &vm = HostedVM::shared();
    HostedNode owned = node(21, QStringLiteral("Home <Lab> & NAS"));
    owned.geoCC = QStringLiteral("de");
    owned.geoCity = QStringLiteral("Frankfurt");
    owned.status = QStringLiteral("active");
    HostedNode sshNode = node(22, QStringLiteral("Office"));
    HostedNode lockedNode = node(23, QStringLiteral("Backup"));
    lockedNode.status = QStringLiteral("locked");
    HostedNode pendingOwned = node(24, QStringLiteral("New VPS"));
    pendingOwned.status = QStringLiteral("pending");
    pendingOwned.serverAddr.reset();
    // Copied after the status and address were changed, so this node is pending and without an
    // address too; only the id and uid differ.
    HostedNode pendingOther = pendingOwned;
    pendingOther.id = 25;
    pendingOther.uid = QStringLiteral("friend");
    HostedNode invite = node(26, QStringLiteral("Invited node"));
    invite.isInvite = true;
    invite.ownerUid = QStringLiteral("friend-9f3a");
    HostedNode pub = node(27, QStringLiteral("Tokyo"), QStringLiteral("vip2"));
    pub.geoCC = QStringLiteral("jp");
    pub.geoCity = QStringLiteral("Tokyo");
    HostedNode shared = node(28, QStringLiteral("Friend's node"));
    shared.uid = QStringLiteral("friend");
    HostedNode up = node(29, QStringLiteral("Amsterdam"));
    vm.setNodes({owned, sshNode, lockedNode, pendingOwned, pendingOther, invite, pub, shared, up});
    saved(21, owned.name);
    saved(22, sshNode.name);
    vm.setRouteMode(HostedRouteMode::sshOnly, sshNode);
    vm.setCustomPorts(QStringLiteral("8080, 443"), sshNode);
    const VPNProfile upProfile = saved(29, up.name);
    settle();

    const auto acl = [] {
        // The second user has an empty name, so the page has to show an entry with nothing but an
        // id to go by.
        return QList<ToviAPI::ACLUser>{{QStringLiteral("ann-1c2d"), QStringLiteral("Ann <admin>"), false},
                                       {QStringLiteral("bob-77e0"), QString(), true}};
    };
    savePage(owned, QStringLiteral("node-page-owner"), {}, acl);
    savePage(sshNode, QStringLiteral("node-page-ssh-ports"));
    savePage(lockedNode, QStringLiteral("node-page-locked"));
    savePage(pendingOwned, QStringLiteral("node-page-pending-owner"));
    savePage(pendingOther, QStringLiteral("node-page-pending-not-owner"));
    savePage(invite, QStringLiteral("node-page-invitation"));
    savePage(pub, QStringLiteral("node-page-public"));
    savePage(shared, QStringLiteral("node-page-shared"));
    // The return type must be spelled out: a body that only throws would be deduced as void, which
    // does not convert to the function type savePage() takes.
    savePage(owned, QStringLiteral("node-page-acl-error"), {}, []() -> QList<ToviAPI::ACLUser> {
        throw URLError(URLError::Code::timedOut, "t");
    });
    savePage(owned, QStringLiteral("node-page-renaming"), [](NodeDetailV &page) {
        page.model().startRename();
        page.model().setEditName(QStringLiteral("Home lab"));
    });
    vm.bannerError.record(QStringLiteral("Node service unavailable"), HostedErrorSource::nodeList());
    vm.syncErrorMsg();
    vm.setSuccessMsg(QStringLiteral("User added"));
    savePage(owned, QStringLiteral("node-page-banners"), {}, acl);
    // The banners live in the shared view model, not in the page, so they would appear in the
    // following shots if left set. syncErrorMsg() follows the clear just as it followed the
    // record.
    vm.bannerError.clear();
    vm.syncErrorMsg();
    vm.setSuccessMsg(std::nullopt);

    vm.beginPeerSync(22, std::nullopt);
    settle();
    savePage(sshNode, QStringLiteral("node-page-syncing"));
    // Ends the sync started for node 22 so that it does not carry over into the connection shots.
    vm.clearPeerSync(22);
    // The connection is started once and then moved from connecting to connected to disconnecting;
    // each shot builds a new page that reads the status of that moment.
    record(upProfile, VPNStatus::connecting());
    savePage(up, QStringLiteral("node-page-connecting"));
    AppState::shared().updateStatus(VPNStatus::connected(QStringLiteral("ams")), upProfile.id);
    savePage(up, QStringLiteral("node-page-connected"));
    AppState::shared().updateStatus(VPNStatus::disconnecting(), upProfile.id);
    savePage(up, QStringLiteral("node-page-disconnecting"));
}

INSTANTIATE_TEST_SUITE_P(Palettes, NodeDetailScreens, test::allSchemes, test::schemeTestName);

} // namespace
} // namespace tovi
