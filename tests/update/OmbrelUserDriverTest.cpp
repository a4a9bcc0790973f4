/*
 * Calls OmbrelUserDriver's callbacks directly, with no update engine behind them, and records what
 * comes out. The fixture turns the outgoing callbacks into texts in one event list and numbers in
 * a progress list, so that whole sequences can be compared, order included. Replies passed in are
 * lambdas that count or note their calls, which shows whether the driver answers at once, holds a
 * reply for a later call or drops it. Log texts are compared too, as some calls have no other
 * visible effect.
 */
#include "support/ToviTest.h"
#include "update/ombrel/OmbrelUserDriver.h"

using namespace tovi;
using namespace tovi::ombrel;
using tovi::test::ToviTest;

class UserDriverTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        d.onErr = [this](const Error &e) { events << "err " + e.message(); };
        d.onUpToDate = [this] { events << "upToDate"; };
        d.onUpdateFound = [this](const QString &v, const std::optional<QString> &b) {
            // A missing build number is written as "-", which keeps it apart from an empty one.
            events << "found " + v + " " + b.value_or("-");
        };
        d.onDownloadProgress = [this](double f) { progress << f; };
        d.onReadyToInstall = [this] { events << "ready"; };
    }
    QStringList lines() { return syslog().texts("UserDriver"); }

    OmbrelUserDriver d;
    QStringList events;
    QList<double> progress;
};

TEST_F(UserDriverTest, PermissionRequestIsAnsweredAtOnceWithBothOff) {
    std::optional<std::pair<bool, bool>> answer;
    d.showUpdatePermissionRequest([&](bool a, bool b) { answer = std::make_pair(a, b); });
    EXPECT_EQ(answer, std::make_pair(false, false));
    EXPECT_EQ(lines(), QStringList{"[Ombrel] 收到權限請求"});
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(UserDriverTest, AnOfferIsHeldUnlessAnAutomaticStartWasAsked) {
    int installs = 0;
    d.showUpdateFound({"2.0", "200"}, {}, [&](UpdateChoice c) { installs += c == UpdateChoice::install; });
    EXPECT_EQ(events, QStringList{"found 2.0 200"});
    EXPECT_TRUE(d.downloadReply);
    EXPECT_EQ(installs, 0);

    events.clear();
    d.autoStartDownload = true;
    // The reply to 2.0 is still held here and adds to the same counter, so a count of 1 shows that
    // just one of the two was answered with install. The automatic start is used up by this one
    // offer.
    d.showUpdateFound({"2.1", "210"}, {}, [&](UpdateChoice c) { installs += c == UpdateChoice::install; });
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(events.isEmpty());
    EXPECT_FALSE(d.downloadReply);
    EXPECT_FALSE(d.autoStartDownload);
    EXPECT_TRUE(lines().contains("[Ombrel] 發現更新: 2.1"));
    EXPECT_TRUE(lines().contains("[Ombrel] 自動開始下載"));
}

TEST_F(UserDriverTest, ASecondOfferReleasesTheFirstReplyUnanswered) {
    QStringList answered;
    d.showUpdateFound({"2.0", "200"}, {}, [&](UpdateChoice) { answered << "first"; });
    // The choice's number goes into the text, so "second 1" pins down both which reply was
    // answered and with what.
    d.showUpdateFound({"2.1", "210"}, {}, [&](UpdateChoice c) { answered << QString("second %1").arg(int(c)); });
    d.startDownload();
    EXPECT_EQ(answered, QStringList{"second 1"});
    EXPECT_FALSE(d.downloadReply);
}

TEST_F(UserDriverTest, DownloadFractions) {
    struct Case {
        const char *name;
        std::optional<quint64> announced;
        QList<quint64> chunks;
        QList<double> reported; // after the 0 of callback 8
    };
    // Fractions are the sum of the chunks over the announced size: 600 of 1000 gives 0.6, then
    // 1200 of 1000 gives 1.2, uncapped. Without a size only the starting 0 is reported.
    const Case cases[] = {
        {"quarter", 1000, {250}, {0.25}},
        {"more than announced", 1000, {600, 600}, {0.6, 1.2}},
        {"no size announced yet", std::nullopt, {100, 100}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new driver, because an announced size outlives its download and would
        // give the last case fractions.
        OmbrelUserDriver fresh;
        QList<double> seen;
        fresh.onDownloadProgress = [&](double f) { seen << f; };
        fresh.showDownloadInitiated({});
        if (c.announced)
            fresh.showDownloadDidReceiveExpectedContentLength(*c.announced);
        for (quint64 n : c.chunks)
            fresh.showDownloadDidReceiveData(n);
        EXPECT_EQ(seen, QList<double>{0.0} + c.reported);
    }
}

TEST_F(UserDriverTest, ADownloadWithoutAnnouncedSizeUsesThePreviousOne) {
    d.showDownloadInitiated({});
    d.showDownloadDidReceiveExpectedContentLength(200);
    d.showDownloadDidReceiveData(200);
    progress.clear();
    d.showDownloadInitiated({});
    // 50 over the 200 kept from the first download is 0.25. The byte count does start again;
    // otherwise this would be 250 / 200 = 1.25.
    d.showDownloadDidReceiveData(50);
    EXPECT_EQ(progress, (QList<double>{0.0, 0.25}));
    EXPECT_TRUE(lines().contains("[Ombrel] 預期大小: 200 bytes"));
}

TEST_F(UserDriverTest, NotFoundAndErrorsCallTheFacadeThenAcknowledge) {
    QStringList order;
    d.onUpToDate = [&] { order << "upToDate"; };
    d.onErr = [&](const Error &e) { order << "err " + e.message(); };
    d.showUpdateNotFound(UpdateError(noUpdateErrorCode, ""), [&] { order << "ack"; });
    d.showUpdaterError(UpdateError(UpdateErrorCode::feed, "bad feed"), [&] { order << "ack"; });
    EXPECT_EQ(order, (QStringList{"upToDate", "ack", "err bad feed", "ack"}));
    EXPECT_TRUE(lines().contains("[Ombrel] 錯誤: bad feed"));
}

TEST_F(UserDriverTest, DismissDropsBothRepliesAndInstallThenOnlyLogs) {
    int calls = 0;
    d.showUpdateFound({"2.0", "200"}, {}, [&](UpdateChoice) { ++calls; });
    d.showReadyToInstallAndRelaunch([&](UpdateChoice) { ++calls; });
    EXPECT_EQ(events.last(), "ready");
    d.dismissUpdateInstallation();
    EXPECT_FALSE(d.downloadReply);
    EXPECT_FALSE(d.installReply);
    // With both replies dropped, these calls have nothing to answer, but they still leave their
    // log texts.
    d.installAndRestart();
    d.startDownload();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(lines().contains("[Ombrel] 安裝並重啟"));
    EXPECT_TRUE(lines().contains("[Ombrel] 開始下載"));
}

TEST_F(UserDriverTest, InstallationCallbacksLogAndAcknowledge) {
    bool acked = false;
    d.showInstallingUpdate(false, {});
    d.showUpdateInstalledAndRelaunched(true, [&] { acked = true; });
    EXPECT_TRUE(acked);
    EXPECT_TRUE(lines().contains("[Ombrel] 正在安裝..."));
    EXPECT_TRUE(lines().contains("[Ombrel] 安裝完成"));
}
