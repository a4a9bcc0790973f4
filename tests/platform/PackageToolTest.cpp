/*
 * Checks the package tool through real child processes, not mocks of its process calls. For
 * installs, a shell script named pkexec takes the place of the real one on PATH, writes down its
 * arguments and fails on demand, and the tests compare the result's ok, exitCode and message.
 * Reading package fields uses a package built on the spot with dpkg-deb, and the owner lookup is
 * checked both on canned dpkg-query output and on the system's own database. PATH is process-wide
 * state, so the fixture saves it before each test and puts it back after.
 */
#include "platform/PackageTool.h"
#include "support/ToviTest.h"

#include <qcoro/qcorotask.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace tovi;
using tovi::test::ToviTest;

class PackageToolTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        savedPath = qgetenv("PATH");
    }
    // Without the restore, later tests in this process would look for programs in a deleted or
    // empty folder.
    void TearDown() override {
        qputenv("PATH", savedPath);
        ToviTest::TearDown();
    }
    // Real processes: their tasks are awaited in real time (QCoro::waitFor).
    // A `pkexec` stand-in on PATH: records its arguments, prints and exits as told.
    void fakePkexec(const QString &stderrText, int exitCode) {
        // Calling this again truncates and rewrites the same script, which lets a loop change the
        // text and exit code for each case. The text is used as a printf format, so a backslash-n
        // in it becomes a line break when the script runs.
        const QString bin = tempPath() + "/bin";
        QDir().mkpath(bin);
        QFile script(bin + "/pkexec");
        script.open(QIODevice::WriteOnly);
        script.write(QString("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1/argv'\nprintf '%2' >&2\nexit %3\n")
                         .arg(tempPath(), stderrText)
                         .arg(exitCode)
                         .toUtf8());
        // Closing flushes the buffered text; the script must be complete on disk before it is run.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // PATH is replaced, not extended, so a real pkexec cannot be picked up. The script still
        // runs because it names /bin/sh in full and needs just printf and exit, which common
        // shells build in.
        qputenv("PATH", bin.toLocal8Bit());
    }
    // One argument per line as the script wrote them; an empty argument would be dropped by the
    // split.
    QStringList recordedArgv() {
        QFile f(tempPath() + "/argv");
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    QByteArray savedPath;
    SystemPackageTool tool;
};

TEST_F(PackageToolTest, InstallRunsTheInstallerThroughPkexecWithTheFileAndNoShell) {
    fakePkexec("", 0);
    const QString deb = tempPath() + "/dir with space; $(x)/tovi.deb";
    const PackageTool::InstallRequest request{PackageTool::installerFor("/usr/bin/tovi"), deb, "2.0.0", "c2ln"};
    const auto result = QCoro::waitFor(tool.install(request));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(recordedArgv(), (QStringList{"/usr/libexec/tovi/tovi-update-install", deb, "2.0.0", "c2ln"}));
}

TEST_F(PackageToolTest, FailuresCarryTheToolsFirstLine) {
    struct Case {
        const char *stderrText;
        int exitCode;
        const char *message;
    };
    // The first case starts with a blank line, so the message is the first line that has text.
    // Tool output wins over the exit code: 126 with text reports the text, 126 without it reads as
    // a cancelled authorisation, and any other silent code, such as 3, is named by its number.
    const Case cases[] = {
        {"\\nE: Unable to locate package\\nE: second\\n", 100, "E: Unable to locate package"},
        {"Error executing command as another user: Request dismissed\\n", 126,
         "Error executing command as another user: Request dismissed"},
        {"", 126, "The administrator authorisation was cancelled."},
        {"", 3, "The package tool failed (exit code 3)."},
    };
    const PackageTool::InstallRequest request{"/usr/libexec/tovi/tovi-update-install", "/tmp/x.deb", "2.0.0", "c2ln"};
    for (const Case &c : cases) {
        fakePkexec(c.stderrText, c.exitCode);
        const auto result = QCoro::waitFor(tool.install(request));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.message, c.message);
    }
}

TEST_F(PackageToolTest, AMissingPkexecIsSaid) {
    // This folder is not created, so starting pkexec fails. The failure comes back as a result
    // with a message, not as an exception.
    qputenv("PATH", (tempPath() + "/empty").toLocal8Bit());
    const PackageTool::InstallRequest request{"/usr/libexec/tovi/tovi-update-install", "/tmp/x.deb", "2.0.0", "c2ln"};
    const auto result = QCoro::waitFor(tool.install(request));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "pkexec could not be started; is it installed?");
}

TEST_F(PackageToolTest, ReadsNameAndVersionOfARealPackageOnly) {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("root/DEBIAN"));
    QFile control(dir.filePath("root/DEBIAN/control"));
    control.open(QIODevice::WriteOnly);
    // The epoch "2:" and the revision "-3" are there to show that the version is returned whole.
    control.write("Package: tovi\nVersion: 2:1.0-3\nArchitecture: all\nMaintainer: T <t@localhost>\nDescription: d\n");
    control.close();
    QProcess p;
    p.start("dpkg-deb", {"--root-owner-group", "-Znone", "--build", dir.filePath("root"), dir.filePath("t.deb")});
    // This confirms that dpkg-deb started and ended, not that it succeeded; a failed build shows
    // when the fields are read.
    ASSERT_TRUE(p.waitForFinished(30000));
    const auto fields = QCoro::waitFor(tool.readFields(dir.filePath("t.deb")));
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->package, "tovi");
    EXPECT_EQ(fields->version, "2:1.0-3");

    QFile junk(dir.filePath("junk.deb"));
    junk.open(QIODevice::WriteOnly);
    // The junk begins with the magic of an ar archive, the container format of a .deb, so looking
    // at the first bytes alone would accept it.
    junk.write("!<arch>\nnot really");
    junk.close();
    EXPECT_FALSE(QCoro::waitFor(tool.readFields(dir.filePath("junk.deb"))));
}

TEST(PackageToolOwner, ParsesDpkgQueryForExactlyThePath) {
    struct Case {
        const char *output;
        std::optional<QString> owner;
    };
    // An architecture suffix is cut off, as in tovi:amd64. A path shared by two packages, a longer
    // path that merely starts with the asked one, diversion lines and empty output all give no
    // owner.
    const Case cases[] = {
        {"tovi: /usr/bin/tovi\n", QString("tovi")},
        {"tovi:amd64: /usr/bin/tovi\n", QString("tovi")},
        {"tovi, tovi-extra: /usr/bin/tovi\n", std::nullopt},
        {"tovi: /usr/bin/tovi-tunneld\n", std::nullopt},
        {"diversion by foo from: /usr/bin/tovi\ndiversion by foo to: /usr/bin/tovi.real\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SystemPackageTool::parseOwner(c.output, "/usr/bin/tovi"), c.owner) << c.output;
}

TEST(PackageToolOwner, ADpkgFileIsOwnedByItsPackage) {
    // dpkg itself is always installed; a file outside any package is owned by none.
    tovi::SystemPackageTool tool;
    // Asks the machine's own dpkg database, so this needs a system where dpkg manages
    // /usr/bin/dpkg.
    EXPECT_EQ(QCoro::waitFor(tool.owningPackage("/usr/bin/dpkg")), QString("dpkg"));
    EXPECT_EQ(QCoro::waitFor(tool.owningPackage("/usr/local/bin/tovi-not-there")), std::nullopt);
}
