/*
 * Drives the XDG autostart service against real files below the test's temporary config folder,
 * and the launch-at-login switch against a fake service. The first group writes, re-reads, damages
 * and removes the desktop entry, and checks how the executable path is quoted on its Exec line.
 * The last test swaps the fake in through SharedInstances and follows the switch by its log lines,
 * since setEnabled's outcome is read there and from the fake's state. The fixture's helpers read
 * both places, the entry file and the captured app messages.
 */
#include "support/ToviTest.h"

#include "base/Error.h"
#include "base/Shared.h"
#include "platform/LaunchAtLogin.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace tovi {
namespace {

class LaunchAtLoginTest : public test::ToviTest {
protected:
    QString entry() const { return tempPath() + "/config/autostart/tovi.desktop"; }
    // A file that cannot be opened reads as empty, so a missing entry shows up as a failed content
    // check.
    QByteArray contents() const {
        QFile f(entry());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Filtering by prefix keeps messages of other components from shifting the indexes the switch
    // test uses.
    QStringList launchLines() {
        QStringList out;
        for (const QString &m : appMessages())
            if (m.startsWith("[LaunchAtLogin]"))
                out << m;
        return out;
    }
};

TEST_F(LaunchAtLoginTest, EntryFollowsXdgConfigHome) {
    EXPECT_EQ(XdgAutostartService::defaultEntryPath(), entry());
}

TEST_F(LaunchAtLoginTest, RegisterWritesAValidEntryAndUnregisterRemovesIt) {
    XdgAutostartService s({}, "/opt/my apps/tovi");
    EXPECT_FALSE(s.isEnabled());
    s.registerApp();
    EXPECT_TRUE(s.isEnabled());
    // The newlines on both sides pin a whole line: nothing may follow the closing quote, and the
    // space in the path stays inside the quotes.
    EXPECT_TRUE(contents().contains("\nExec=\"/opt/my apps/tovi\"\n"));
    // Hidden files are listed too, so a leftover dot file from writing the entry would fail here.
    EXPECT_EQ(QDir(tempPath() + "/config/autostart").entryList(QDir::Files | QDir::Hidden), QStringList{"tovi.desktop"});
    // Runs where the validator is installed; elsewhere the test passes without this check.
    if (!QStandardPaths::findExecutable("desktop-file-validate").isEmpty())
        EXPECT_EQ(QProcess::execute("desktop-file-validate", {entry()}), 0);
    s.registerApp(); // again: still one entry
    EXPECT_TRUE(s.isEnabled());
    s.unregisterApp();
    EXPECT_FALSE(QFile::exists(entry()));
    EXPECT_NO_THROW(s.unregisterApp()); // nothing to remove is fine
}

TEST_F(LaunchAtLoginTest, HiddenEntryCountsAsOff) {
    XdgAutostartService s({}, "/usr/bin/tovi");
    s.registerApp();
    QFile f(entry());
    ASSERT_TRUE(f.open(QIODevice::Append));
    // The spaces around the equals sign are legal in a desktop entry, so isEnabled has to accept
    // them and not just "Hidden=true".
    f.write("Hidden = true\n");
    f.close();
    EXPECT_FALSE(s.isEnabled());
}

// Two layers of escaping meet here. Inside quotes a dollar sign becomes backslash-dollar, and the
// desktop file's own string rules then double that backslash. So /a$b gains two backslashes, and
// the single backslash in /a\b ends up as four. A percent sign starts a field code, hence its
// doubling.
TEST_F(LaunchAtLoginTest, ExecQuoting) {
    const struct {
        const char *path;
        const char *exec;
    } cases[] = {
        {"/usr/bin/tovi", R"("/usr/bin/tovi")"},
        {"/a b/tovi", R"("/a b/tovi")"},
        {"/a$b/tovi", R"("/a\\$b/tovi")"},
        {"/a\"b/tovi", R"("/a\\"b/tovi")"},
        {"/a`b/tovi", R"("/a\\`b/tovi")"},
        {"/a\\b/tovi", R"("/a\\\\b/tovi")"},
        {"/100%/tovi", R"("/100%%/tovi")"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(XdgAutostartService::quoteExec(c.path), QString(c.exec)) << c.path;
}

TEST_F(LaunchAtLoginTest, FailuresCarryErrno) {
    QDir().mkpath(tempPath() + "/config");
    QFile blocker(tempPath() + "/config/autostart");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder belongs
    blocker.close();
    XdgAutostartService s({}, "/usr/bin/tovi");
    try {
        s.registerApp();
        FAIL() << "no error";
    } catch (const Error &e) {
        EXPECT_EQ(e.domain(), "NSPOSIXErrorDomain");
        EXPECT_NE(e.code(), 0);
    }
}

TEST_F(LaunchAtLoginTest, SetEnabledLogsTheServiceAnswer) {
    // The cast holds because the object just installed is the fake. SharedInstances owns it, so
    // the reference lasts until another service is installed.
    auto &fake = static_cast<FakeLoginItemService &>(
        SharedInstances::install<LoginItemService>(std::make_unique<FakeLoginItemService>()));
    LaunchAtLogin::setEnabled(true);
    LaunchAtLogin::setEnabled(true); // registers again
    EXPECT_EQ(fake.registerCalls, 2);
    LaunchAtLogin::setEnabled(false);
    // The failure is set after switching off, so a refused registration must leave the fake
    // disabled.
    fake.failWithErrno = EACCES;
    LaunchAtLogin::setEnabled(true);
    EXPECT_FALSE(fake.enabled);
    const QStringList lines = launchLines();
    // One line per call, four in all; the assertion stops the test before the indexing below could
    // run past the end.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], "[LaunchAtLogin] Launch at login enabled");
    EXPECT_EQ(lines[2], "[LaunchAtLogin] Launch at login disabled");
    EXPECT_TRUE(lines[3].startsWith("[LaunchAtLogin] Failed to update setting: ")) << lines[3].toStdString();
    // 13 is EACCES on Linux, the errno given to the fake above.
    EXPECT_TRUE(lines[3].contains("domain=NSPOSIXErrorDomain, code=13")) << lines[3].toStdString();
}

} // namespace
} // namespace tovi
