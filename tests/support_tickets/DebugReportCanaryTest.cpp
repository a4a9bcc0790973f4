#include "support/TicketPushMgr.h"
#include "support/debug/DebugReportAPI.h"
#include "support/feedback/FeedbackVM.h"
#include "support/feedback/TicketAPI.h"

#include "fakes/FakeSupportServer.h"
#include "support/RealLoop.h"
#include "support/ToviTest.h"

#include "storage/AppLogger.h"

using namespace tovi;
using namespace tovi::test;

// The debug report is the in-memory log: no secret that a flow handled may
// reach it. Each flow that handles secrets and logs near them joins here.
class DebugReportCanaryTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        ASSERT_TRUE(fake.start());
        HttpsFakeServer::trustCertificate(true);
        defaults().setValue(QStringLiteral("tovi.supportURL"), fake.origin());
    }
    void TearDown() override {
        HttpsFakeServer::trustCertificate(false);
        ToviTest::TearDown();
    }
    // Every form a secret could take in a log line.
    static QList<QByteArray> forms(const QByteArray &secret) {
        return {secret, secret.toHex(), secret.toHex().toUpper(), secret.toBase64(),
                secret.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)};
    }
    FakeSupportServer fake;
};

TEST_F(DebugReportCanaryTest, SupportFlowsLeaveNoPushTokenInTheReport) {
    const QByteArray pushToken = QByteArray::fromHex("c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00");
    TicketPushMgr::shared().didRegister(pushToken);

    // The ticket flows, through the real logger, failures included.
    auto vm = FeedbackVM::create(TicketAPI::shared());
    await(vm->loadTickets());
    vm->setTitle("t");
    vm->setContent("c");
    await(vm->submit(*vm->makeSubmission()));
    fake.script.push_back(FakeSupportServer::json("{"));
    await(vm->loadTickets());
    settle();

    QStringList lines;
    for (const LogEntry &e : AppLogger::shared().recentLogs())
        lines << AppLogger::formatTimestamp(e.timestamp) + u' ' + e.msg;
    const QString logs = lines.join(u'\n');
    ASSERT_FALSE(logs.isEmpty());
    await(DebugReportAPI::shared().send(logs, "0.1.0 (0.1.0)", "", ""));
    const QByteArray body = fake.requests().constLast().body;
    EXPECT_EQ(fake.requests().constLast().path, "/debug");
    for (const QByteArray &form : forms(pushToken)) {
        EXPECT_FALSE(logs.toUtf8().contains(form)) << form.constData();
        EXPECT_FALSE(body.contains(form)) << form.constData();
    }
}
