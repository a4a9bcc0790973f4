/*
 * Checks QR generation from both ends: a pairing link must give a square symbol with a finder
 * pattern, and text that cannot be encoded must give nullopt and a log line. Results are judged by
 * the returned modules and by two logs, the system log read through the fixture's helpers and the
 * in-app log.
 */
#include "companion/QRCodeGenerator.h"

#include "storage/AppLogger.h"
#include "support/ToviTest.h"

using namespace tovi;

namespace {
class QRCodeGeneratorTest : public test::ToviTest {
protected:
    QStringList appLines() { return syslog().texts("app"); }
    bool logged(const QString &suffix) {
        const QStringList l = appLines();
        return std::any_of(l.begin(), l.end(), [&](const QString &s) { return s.endsWith(suffix); });
    }
};
} // namespace

TEST_F(QRCodeGeneratorTest, PairingLinkGivesALevelMSymbol) {
    const auto code = QRCodeGenerator::generate("tessaron://sso?tmp_id=8f14e45fceea167a5a36dedd4bea2543");
    ASSERT_TRUE(code);
    // 54 bytes at level M need version 4 (33 modules).
    EXPECT_EQ(code->width, 33);
    // Width is 17 + 4 * 4 = 33 for version 4, and the modules fill a flat array of that side
    // squared.
    EXPECT_EQ(code->modules.size(), 33 * 33);
    // Finder pattern in the top-left corner: a dark ring around a light one.
    EXPECT_TRUE(code->isDark(0, 0));
    EXPECT_TRUE(code->isDark(6, 6));
    EXPECT_FALSE(code->isDark(1, 1));
    EXPECT_TRUE(code->isDark(3, 3));
    EXPECT_TRUE(logged("✅ [QRCodeGenerator] Generated QR code"));
}

TEST_F(QRCodeGeneratorTest, TextsThatCannotBeEncodedAreLoggedAndGiveNothing) {
    struct Case {
        const char *name;
        QString text;
        QString line;
    };
    // A low surrogate with no high one before it has no UTF-8 form, and 4000 letters exceed even
    // version 40.
    const Case cases[] = {
        {"unpaired surrogate", QString("tessaron://sso?tmp_id=") + QChar(0xDC00),
         "[QRCodeGenerator] Failed to convert string to UTF-8 data"},
        {"too long for any symbol", QString(4000, 'x'), "[QRCodeGenerator] Failed to generate QR code output image"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        syslog().clear();
        EXPECT_EQ(QRCodeGenerator::generate(c.text), std::nullopt);
        EXPECT_TRUE(logged(c.line));
        EXPECT_FALSE(logged("Generated QR code"));
    }
    // Both halves of the pair: the in-app log holds the failures at error level.
    settle();
    const auto entries = AppLogger::shared().recentLogs();
    // One entry per case: clearing the system log in the loop leaves the in-app log alone.
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.last().level, LogLevel::error);
    EXPECT_EQ(entries.last().msg, "[QRCodeGenerator] Failed to generate QR code output image");
}
