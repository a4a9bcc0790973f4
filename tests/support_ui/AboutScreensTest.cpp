/*
 * Drives real widgets into chosen states on top of the fake support service and writes what they
 * paint to PNG files. Each test runs once per palette, and the parameter also decides the file
 * name suffix. No image is compared with a stored one: a test fails when a widget doesn't reach
 * its state or when a picture can't be taken or written. Fake tickets and log entries are prepared
 * before the page is shown, because the page loads them itself.
 */
#include "AboutTestSupport.h"

#include "storage/AppLogger.h"
#include "support/about/widgets/AboutLogsTabV.h"
#include "support/about/widgets/AboutV.h"
#include "support/debug/widgets/DebugLogSendSheetV.h"
#include "support/feedback/widgets/FeedbackInlineV.h"
#include "support/feedback/widgets/FeedbackNewV.h"
#include "support/feedback/widgets/TicketDetailContent.h"
#include "ui/main/widgets/HoverStyles.h"

#include "support/ScreenshotPalette.h"

#include <QDir>
#include <QJsonArray>
#include <QStyle>
#include <QStyleFactory>

using namespace tovi;
using namespace tovi::test;

// Every tab of the About page, a conversation and the two sheets, in the
// light and the dark palette. Taken only by the xvfb run, which sets
// TOVI_SCREENSHOT_DIR.
class AboutScreens : public AboutFixture, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        dir = qEnvironmentVariable("TOVI_SCREENSHOT_DIR");
        // The skip returns from here before the fixture is set up. GoogleTest still calls TearDown
        // after a skip, which is why TearDown looks at dir before it undoes the fixture.
        if (dir.isEmpty())
            GTEST_SKIP() << "screenshots are taken by the xvfb run";
        AboutFixture::SetUp();
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        // The light palette is read from the current style, so Fusion has to be set first. The
        // palette is set in both cases because it belongs to the application and would otherwise
        // carry over from the run before.
        QApplication::setPalette(GetParam() ? darkPalette() : QApplication::style()->standardPalette());
        QDir().mkpath(dir);
    }
    void TearDown() override {
        // The page goes first, while the shared instances and the fake service it was built on
        // still exist.
        page.reset();
        if (!dir.isEmpty())
            AboutFixture::TearDown();
    }
    // Adds the palette to the base name: "about-api" becomes about-api-dark.png when the parameter
    // is true. The ASSERT macros return from this helper alone, so a failed picture marks the test
    // as failed but the caller carries on with the next one.
    void save(QWidget &w, const QString &base) {
        settle();
        const QPixmap shot = w.grab();
        ASSERT_FALSE(shot.isNull());
        const QString path = dir + '/' + base + (GetParam() ? "-dark" : "-light") + ".png";
        ASSERT_TRUE(shot.save(path)) << path.toStdString();
    }
    AboutV &showPage() {
        page = std::make_unique<AboutV>();
        page->resize(680, 640);
        page->setAutoFillBackground(true);
        page->show();
        settle();
        return *page;
    }
    QString dir;
    std::unique_ptr<AboutV> page;
};

TEST_P(AboutScreens, tabs) {
    // Drops entries left by earlier tests, so that the Logs picture shows the lines written below.
    AppLogger::shared().setRecentLogs({});
    AppLogger::info("[VPN] Connected to Home (wg0)");
    AppLogger::warning("[Import] Skipped 1 file: not a WireGuard or OpenVPN profile");
    AppLogger::error("[TicketAPI] Decoding failed: type=DecodingError, domain=TicketRecords, code=2");
    AppLogger::success("[Import] Imported Office & Lab");
    const QString uuid = fake.addTicket("Connection drops after sleep", "replied");
    fake.addTicket("Add a kill switch", "pending", "feature");
    fake.addTicket("How do I export a profile?", "closed", "question");
    fake.addAdminComment(uuid, "Thanks for the report. Which version of the kernel module do you run?");
    AboutV &v = showPage();
    save(v, QStringLiteral("about-changelog"));
    v.selectTab(AboutTab::api);
    save(v, QStringLiteral("about-api"));
    v.selectTab(AboutTab::logs);
    save(v, QStringLiteral("about-logs"));
    v.selectTab(AboutTab::feedback);
    auto *feedback = qobject_cast<FeedbackInlineV *>(v.tabContent());
    // The tickets arrive asynchronously; grabbing before the list state would picture the tab
    // while it is still loading.
    ASSERT_TRUE(waitUntil([&] { return feedback->content() == FeedbackInlineV::Content::list; }, 20));
    save(v, QStringLiteral("about-feedback"));

    // The user's answer is added to the fake's own record after the list was loaded, and it shows
    // up because opening the row fetches the detail. QJsonObject::value returns a copy, so the
    // extended array has to be inserted back.
    for (auto &t : fake.tickets)
        if (t.detail.value("uuid").toString() == uuid) {
            QJsonArray comments = t.detail.value("comments").toArray();
            comments.append(QJsonObject{{"id", "99"}, {"author_type", "user"}, {"author_id", "1"},
                                        {"content", "6.1, and it happens on battery only."},
                                        {"atime", "2026-03-01T10:00:00Z"}});
            t.detail.insert("comments", comments);
        }
    feedback->rows()[0]->click();
    ASSERT_TRUE(waitUntil([&] { return !feedback->vm().isLoadingDetail(); }, 20));
    QWidget conversation;
    conversation.resize(600, 520);
    conversation.setAutoFillBackground(true);
    // Shares the tab's view model, which already holds the loaded detail, but lays the
    // conversation out in a larger widget. The stack widget is its parent and deletes it at the
    // end of the test.
    auto *detail = new TicketDetailContent(feedback->vm().shared_from_this(), feedback->vm().selection()->uuid,
                                           &conversation);
    detail->resize(600, 520);
    conversation.show();
    ASSERT_TRUE(waitUntil([&] { return detail->state() == TicketDetailContent::State::conversation; }, 20));
    save(conversation, QStringLiteral("about-conversation"));
}

TEST_P(AboutScreens, sheets) {
    AboutV &v = showPage();
    v.selectTab(AboutTab::feedback);
    auto *feedback = qobject_cast<FeedbackInlineV *>(v.tabContent());
    feedback->showNewTicket();
    settle();
    feedback->vm().setCategory("feature");
    feedback->vm().setTitle("Per-app routing");
    save(*feedback->newTicketSheet(), QStringLiteral("about-new-ticket"));
    feedback->newTicketSheet()->reject();
    // The empty callback stands in for sending, since this test needs just the look of the sheet.
    DebugLogSendSheetV sheet([] {});
    sheet.show();
    save(sheet, QStringLiteral("about-debug-sheet"));
}

// The generator turns false and true into the test name endings "light" and "dark", matching the
// file names.
INSTANTIATE_TEST_SUITE_P(Palettes, AboutScreens, testing::Values(false, true),
                         [](const auto &info) { return info.param ? "dark" : "light"; });
