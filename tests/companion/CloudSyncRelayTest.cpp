// Cloud sync over the wire: the fake companion service on loopback answers
// the three data-file actions with sealed replies and attachments, and the
// vault's approval arrives as a WebSocket push. Network I/O is real; the
// engine's waits run on the manual clock.
#include "RelayTest.h"

#include "app/AppState.h"
#include "companion/Msgpck.h"
#include "companion/WsMgr.h"
#include "companion/services/ToviCloudProfileCodec.h"
#include "companion/services/ToviCloudState.h"
#include "fakes/FakeAppDataFile.h"
#include "fakes/FakeCompanionWs.h"
#include "fakes/FakeQVLogoutMgr.h"
#include "fakes/FakeToviAPI.h"
#include "storage/ProfileStorage.h"

#include <QJsonArray>
#include <QThread>

namespace tovi::test {
namespace {

using Map = MsgValue::Map;
using List = MsgValue::List;
using Response = FakeCompanionRelay::Response;

class CloudSyncRelayTest : public RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        auto &api = static_cast<FakeToviAPI &>(SharedInstances::install<ToviAPI>(std::make_unique<FakeToviAPI>()));
        api.replyVault("V1");
        SharedInstances::install<QVLogoutMgr>(std::make_unique<FakeQVLogoutMgr>());
        clock().setNow(QDateTime::currentDateTimeUtc());
        ws = std::make_unique<FakeCompanionWs>(*relay);
        pair(QStringLiteral("A1"), {QStringLiteral("sso"), QStringLiteral("app_data")});
        crypto().saveVeskEncPk(relay->vault.pk);
        file = std::make_unique<FakeAppDataFile>(relay->vault);
        file->devicePk = *crypto().encPk();
        // The file answers through the relay: every reply sealed, byte
        // strings sent as attachments as the service does.
        for (const QString action : {QStringLiteral("app_req_filekey"), QStringLiteral("app_get_data"),
                                     QStringLiteral("app_set_data")}) {
            relay->onAction.insert(action, [this, action](const FakeCompanionRelay::Envelope &e) {
                const QVAPI::ActionResult r = file->answer(action, e.body, e.raw.value(0));
                if (const auto *err = std::get_if<QVAPI::APIError>(&r))
                    return Response::error(err->text);
                Map body = std::get<Map>(r);
                QList<QByteArray> raw;
                if (const MsgValue *data = MsgValue::find(body, QStringLiteral("data_encrypted"))) {
                    raw << *data->asBytes();
                    body.remove(QStringLiteral("data_encrypted"));
                    body.insert(QStringLiteral("data_encrypted__"), 0);
                }
                return Response::sealed(relay->seal(action, body, {}, raw));
            });
        }
    }
    void TearDown() override {
        WsMgr::shared().disconnect();
        ws.reset();
        file.reset();
        RelayTest::TearDown();
    }
    ToviCloudState &cloud() { return ToviCloudState::shared(); }
    // Real network events until `done`, with the manual clock stepped along.
    bool drive(const std::function<bool()> &done, int ms = 10000) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
            clock().advance(0.001);
        }
        return done();
    }

    std::unique_ptr<FakeCompanionWs> ws;
    std::unique_ptr<FakeAppDataFile> file;
};

TEST_F(CloudSyncRelayTest, ApprovalByPushThenUploadAndReadBack) {
    VPNProfile p;
    p.id = QUuid::createUuid();
    p.name = QStringLiteral("desk");
    p.protocolType = VPNProtocol::openVPN;
    p.rawConfig = QStringLiteral("client\n");
    ASSERT_TRUE(ProfileStorage::shared().addOrUpdate(p));
    file->keyReplies << Map{{"status", "vesk_auth_required"}};
    WsMgr::shared().connect(true);
    ASSERT_TRUE(waitUntil([&] { return WsMgr::shared().state() == WsState::connected && ws->current(); }));

    cloud().start();
    ASSERT_TRUE(drive([&] { return cloud().fileKeyAuthorizationPending(); }));
    // The vault approves in the companion app; the key follows as a push
    // whose key message travels as an attachment.
    const Map answer = file->keyAnswer(QStringLiteral("done"), true);
    ws->push(QStringLiteral("app_filekey_result"),
             Map{{"status", "done"}, {"data_filekey__", 0}, {"ack_id", "fk1"}}, *answer.value("raw").asList());
    ASSERT_TRUE(drive([&] { return file->writes == 1 && !cloud().syncInFlight(); }));
    EXPECT_TRUE(cloud().hasFileKey());
    EXPECT_EQ(relay->envelopes.last().to, "app_set_data");
    EXPECT_EQ(relay->envelopes.last().raw.size(), 1);
    const auto written = file->read();
    ASSERT_TRUE(written);
    EXPECT_EQ(ToviCloudProfileCodec::decodeProfiles(written->payload.defaults["tovi.profiles"]), QList<VPNProfile>{p});

    // Another device renames the profile; the next round reads the file
    // from its attachment and applies it.
    VPNProfile renamed = p;
    renamed.name = QStringLiteral("office");
    ToviCloudState::Snapshot next = *written;
    next.version += 1;
    QJsonArray list{renamed.toJson()};
    next.payload.defaults["tovi.profiles"] = *settingsPlistWrap(sortedJSONData(list));
    file->write(next);
    const int reads = int(file->actions.count("app_get_data"));
    cloud().scheduleSync(true);
    ASSERT_TRUE(drive([&] { return file->actions.count("app_get_data") == reads + 1 && !cloud().syncInFlight(); }));
    EXPECT_EQ(ProfileStorage::shared().profiles(), QList<VPNProfile>{renamed});
    EXPECT_EQ(file->actions.count("app_req_filekey"), 1);
    EXPECT_EQ(cloud().localVersion(), next.version);
}

} // namespace
} // namespace tovi::test
