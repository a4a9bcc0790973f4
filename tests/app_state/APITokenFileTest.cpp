/*
 * Checks the rules for the token file on a real file system: which content, mode, owner and
 * folders are accepted, and which Failure each breach gives. Content rules are tested first as
 * plain functions on values, then reading, writing and exporting are run against a home folder
 * made for each test. The fixture points HOME there, because the default path is derived from it,
 * and put() lays down a valid file that a test then spoils in one respect. Reads give a token or a
 * Failure; writes and exports give an optional Failure, where nullopt means success. Several cases
 * hand files to another owner, which takes root.
 */
#include "support/ToviTest.h"
#include "app/APITokenFile.h"
#include "app/APITokenVM.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tovi;
using namespace tovi::APITokenFile;

namespace {

// Exactly 64 hex digits, the length a token must have; the tables cut or extend it to get the near
// misses.
const QString tokenA = QString(64, QLatin1Char('a'));
// Also 64 digits but in both cases, so any change of case on the way through the file would show.
const QString tokenMixed = QStringLiteral("0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789");

// Uses lstat, so a link is measured itself and not its target. The mask drops the file type and
// keeps the permissions with the setuid, setgid and sticky bits. If the path does not exist, the
// zeroed struct gives 0.
mode_t modeOf(const QString &p) {
    struct stat st {};
    ::lstat(QFile::encodeName(p).constData(), &st);
    return st.st_mode & 07777;
}

// A home folder in a private temporary folder of the test's own (0700).
class APITokenFileTest : public test::ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        m_root = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/apitoken-XXXXXX"));
        ASSERT_TRUE(m_root->isValid());
        home = m_root->path() + QStringLiteral("/home");
        QDir().mkpath(home);
        ::chmod(QFile::encodeName(home).constData(), 0755);
        m_oldHome = qgetenv("HOME");
        // From here on the default path leads into the test's folder, so a real token in the
        // user's home is never touched. TearDown puts the old value back.
        qputenv("HOME", QFile::encodeName(home));
    }
    void TearDown() override {
        qputenv("HOME", m_oldHome);
        ToviTest::TearDown();
    }

    QString folder() const { return home + QStringLiteral("/.config/tovi"); }
    QString file() const { return folder() + QStringLiteral("/api-token"); }

    // Sets all modes explicitly, so the umask has no say and a folder mode spoiled earlier in the
    // test is repaired. The file's own mode comes last, after writing, so that odd modes can be
    // set as well.
    void put(const QByteArray &bytes, mode_t mode = 0600) {
        QDir().mkpath(folder());
        ::chmod(QFile::encodeName(home + "/.config").constData(), 0700);
        ::chmod(QFile::encodeName(folder()).constData(), 0700);
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        ::chmod(QFile::encodeName(file()).constData(), mode);
    }
    // Reads the bytes without the rules of readDefault(), so it also works on a file whose mode or
    // owner would be refused. An empty result can mean an empty file or one that could not be
    // opened.
    QByteArray contents() const {
        QFile f(file());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Hidden and special entries are listed too, so a forgotten temporary file cannot go
    // unnoticed.
    QStringList folderEntries() const { return QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System); }

    QString home;

private:
    std::unique_ptr<QTemporaryDir> m_root;
    QByteArray m_oldHome;
};

} // namespace

TEST(APITokenFileNames, RawValuesRoundTrip) {
    EXPECT_EQ(rawValue(Failure::missing), "token_file_missing");
    EXPECT_EQ(rawValue(Failure::badDirectory), "token_dir_invalid");
    EXPECT_EQ(rawValue(Failure::wrongLocation), "token_file_wrong_location");
    // Walks the enum by number and relies on wrongLocation being its last value; a value added
    // behind it would not be covered until this bound is moved.
    for (int i = 0; i <= int(Failure::wrongLocation); ++i)
        EXPECT_EQ(failureFromRaw(rawValue(Failure(i))), Failure(i));
    EXPECT_FALSE(failureFromRaw("token_file_gone").has_value());
}

TEST(APITokenFileContent, ContentRuleTable) {
    struct Case {
        const char *name;
        mode_t mode;
        uid_t owner;
        QByteArray bytes;
        std::optional<Failure> failure;
    };
    const QByteArray t = tokenA.toLatin1();
    // Owner 7 is the expected user in every call, so 8 is a stranger. Just one line feed may
    // follow the token: 64 digits plus "\n" pass and give the bare token, while "\r\n" or a second
    // "\n" are bad content. The row with two breaches fixes the order of the checks, owner before
    // mode.
    const Case cases[] = {
        {"bare", S_IFREG | 0600, 7, t, {}},
        {"one line feed", S_IFREG | 0600, 7, t + "\n", {}},
        {"carriage return", S_IFREG | 0600, 7, t + "\r\n", Failure::badContent},
        {"two line feeds", S_IFREG | 0600, 7, t + "\n\n", Failure::badContent},
        {"63 digits", S_IFREG | 0600, 7, t.left(63), Failure::badContent},
        {"not hex", S_IFREG | 0600, 7, t.left(63) + "g", Failure::badContent},
        {"empty", S_IFREG | 0600, 7, {}, Failure::badContent},
        {"mode 0644", S_IFREG | 0644, 7, t, Failure::wrongMode},
        {"setuid", S_IFREG | 04600, 7, t, Failure::wrongMode},
        {"other owner wins over mode", S_IFREG | 0644, 8, t, Failure::wrongOwner},
        {"fifo", S_IFIFO | 0600, 7, t, Failure::notRegular},
    };
    for (const Case &c : cases) {
        const TokenResult r = checkContent(c.mode, c.owner, 7, c.bytes);
        if (c.failure) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.failure(), *c.failure) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name;
            EXPECT_EQ(r.token(), tokenA) << c.name;
        }
    }
}

TEST(APITokenFileContent, TokensMatchOnlyExactly64Bytes) {
    EXPECT_TRUE(tokensMatch(tokenA, tokenA));
    // Both sides have 64 digits and differ only in case, which is enough to refuse them.
    EXPECT_FALSE(tokensMatch(tokenA.toUpper(), tokenA.left(63) + "A"));
    EXPECT_FALSE(tokensMatch(tokenA.left(63), tokenA));
    EXPECT_FALSE(tokensMatch(tokenA + "a", tokenA));
    // Equal is not sufficient: two empty strings are refused, so an unset token can never match an
    // unset request.
    EXPECT_FALSE(tokensMatch(QString(), QString()));
    EXPECT_FALSE(tokensMatch(tokenMixed.toLower(), tokenMixed));
}

TEST(APITokenFileContent, GeneratedTokensAreLowerHexAndDiffer) {
    const TokenResult a = generateToken(), b = generateToken();
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(checkContent(S_IFREG | 0600, 0, 0, a.token().toLatin1()).ok());
    // Checked separately, because the content rule accepts upper-case digits as well.
    EXPECT_EQ(a.token(), a.token().toLower());
    EXPECT_NE(a.token(), b.token());
}

TEST_F(APITokenFileTest, DefaultPathIsInHomeWhateverXdgSays) {
    qputenv("XDG_CONFIG_HOME", "/elsewhere");
    // XDG_CONFIG_HOME is set to another place and has no influence; only HOME decides.
    EXPECT_EQ(defaultPath(), home + "/.config/tovi/api-token");
}

TEST_F(APITokenFileTest, ReadsTheTokenAsStored) {
    put(tokenMixed.toLatin1() + "\n");
    const TokenResult r = readDefault();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.token(), tokenMixed); // never case-folded
}

TEST_F(APITokenFileTest, ReadFailures) {
    EXPECT_EQ(readDefault().failure(), Failure::missing); // no folder
    QDir().mkpath(folder());
    ::chmod(QFile::encodeName(home + "/.config").constData(), 0700);
    EXPECT_EQ(readDefault().failure(), Failure::missing); // folder, no file

    put(tokenA.toLatin1() + "\n", 0644);
    EXPECT_EQ(readDefault().failure(), Failure::wrongMode);
    // 66 bytes are one more than the longest valid file, 64 digits and a line feed.
    put(QByteArray(66, 'a'));
    EXPECT_EQ(readDefault().failure(), Failure::badContent);

    put(tokenA.toLatin1());
    ::chown(QFile::encodeName(file()).constData(), 4242, 4242);
    // Mode and content are valid here, so only the foreign owner can be the reason.
    EXPECT_EQ(readDefault().failure(), Failure::wrongOwner);
    ::chown(QFile::encodeName(file()).constData(), 0, 0);

    ::chmod(QFile::encodeName(home + "/.config").constData(), 0770);
    // With 0770 the group could swap the token folder inside .config, so a parent that is writable
    // for others spoils a file which is itself correct.
    EXPECT_EQ(readDefault().failure(), Failure::badDirectory);
    ::chmod(QFile::encodeName(home + "/.config").constData(), 0700);
    ::chmod(QFile::encodeName(folder()).constData(), 0755);
    EXPECT_TRUE(readDefault().ok()); // a readable token folder is fine
}

TEST_F(APITokenFileTest, LinksAndFifosAreRefusedWithoutBlocking) {
    put(tokenA.toLatin1());
    // The link points to a valid token file right beside it, so the refusal is due to the link
    // alone.
    QFile::rename(file(), folder() + "/real");
    ASSERT_EQ(::symlink("real", QFile::encodeName(file()).constData()), 0);
    EXPECT_EQ(readDefault().failure(), Failure::notRegular);
    QFile::remove(file());
    ASSERT_EQ(::mkfifo(QFile::encodeName(file()).constData(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears; a read that did so would
    // hang the test here. The two calls below must refuse to write to it as well.
    EXPECT_EQ(readDefault().failure(), Failure::notRegular); // returns: no writer needed
    EXPECT_EQ(generateAndWrite().failure(), Failure::notRegular);
    EXPECT_EQ(exportTo(tokenA, defaultPath()), Failure::notRegular);
}

TEST_F(APITokenFileTest, AFolderLinkIsResolvedOnce) {
    put(tokenA.toLatin1());
    QDir().mkpath(home + "/elsewhere");
    ::chmod(QFile::encodeName(home + "/elsewhere").constData(), 0755);
    ASSERT_EQ(::symlink(QFile::encodeName(folder()).constData(), QFile::encodeName(home + "/elsewhere/link").constData()), 0);
    // The path goes through a linked folder, but its last part is the real token file. Links among
    // the folders are followed; only a link as the file itself is refused.
    EXPECT_TRUE(read(home + "/elsewhere/link/api-token", ::getuid()).ok());
}

TEST_F(APITokenFileTest, DocumentsAnywhereIsRefused) {
    const QString docs = home + "/Documents/.config/tovi/api-token";
    // Documents does not exist yet, and still the answer is notRegular and not missing: the path
    // is refused for its name before the file is looked for.
    EXPECT_EQ(read(docs, ::getuid()).failure(), Failure::notRegular);
    EXPECT_EQ(write(tokenA, docs, ::getuid()), Failure::notRegular);
    QDir().mkpath(home + "/Documents");
    ASSERT_EQ(::symlink(QFile::encodeName(home + "/Documents").constData(), QFile::encodeName(home + "/docs").constData()), 0);
    // The path as written does not mention Documents. It is refused because the folder link
    // resolves to it, so the rule must also be applied to the resolved path.
    EXPECT_EQ(read(home + "/docs/api-token", ::getuid()).failure(), Failure::notRegular);
}

TEST_F(APITokenFileTest, FirstGenerationCreatesPrivateFolders) {
    const TokenResult r = generateAndWrite();
    ASSERT_TRUE(r.ok());
    // The file holds the token and one line feed, the form the content rule allows; the token
    // handed back has no line feed.
    EXPECT_EQ(contents(), r.token().toLatin1() + "\n");
    EXPECT_EQ(modeOf(home + "/.config"), 0700u);
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(readDefault().token(), r.token());
    EXPECT_EQ(folderEntries(), QStringList{"api-token"}); // no temporary file left
}

TEST_F(APITokenFileTest, RegenerationReplacesAndTightensTheFolder) {
    put(tokenA.toLatin1());
    ::chmod(QFile::encodeName(folder()).constData(), 0755);
    const TokenResult r = generateAndWrite();
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r.token(), tokenA);
    // Reading accepts a folder with 0755, but each generation closes it to 0700 again.
    EXPECT_EQ(modeOf(folder()), 0700u);
}

TEST_F(APITokenFileTest, WriteRefusals) {
    // The path passed here is valid, so the content is what fails. In the next three calls the
    // token is valid and the path is at fault: not absolute, another file name, a slash at the
    // end.
    EXPECT_EQ(write("xyz", file(), ::getuid()), Failure::badContent);
    EXPECT_EQ(write(tokenA, "relative/api-token", ::getuid()), Failure::notRegular);
    EXPECT_EQ(write(tokenA, folder() + "/other-name", ::getuid()), Failure::notRegular);
    EXPECT_EQ(write(tokenA, file() + "/", ::getuid()), Failure::notRegular);
    // Only .config and tovi are ever created.
    EXPECT_EQ(write(tokenA, home + "/nothere/tovi/api-token", ::getuid()), Failure::unreadable);
    EXPECT_FALSE(QFileInfo::exists(home + "/nothere"));

    put(tokenA.toLatin1());
    ::chown(QFile::encodeName(file()).constData(), 4242, 4242);
    // A file of another owner is not replaced, even though the process could do so as root.
    EXPECT_EQ(write(tokenMixed, file(), ::getuid()), Failure::wrongOwner);
    EXPECT_EQ(contents(), tokenA.toLatin1()); // left in place
    ::chown(QFile::encodeName(file()).constData(), 0, 0);

    ::chmod(QFile::encodeName(home + "/.config").constData(), 0777);
    EXPECT_EQ(write(tokenMixed, file(), ::getuid()), Failure::badDirectory);
    ::chmod(QFile::encodeName(home + "/.config").constData(), 0700);
    ::chown(QFile::encodeName(folder()).constData(), 4242, 4242);
    // .config is back at 0700 and the file belongs to root again, so the refusal comes from the
    // owner of the tovi folder alone.
    EXPECT_EQ(write(tokenMixed, file(), ::getuid()), Failure::badDirectory);
    EXPECT_EQ(contents(), tokenA.toLatin1());
}

// The folders above the token's own, as the strict SSH rule has them: the
// user's or root's, open to others only as root's sticky folder (/tmp).
TEST_F(APITokenFileTest, FoldersOnTheWayFollowTheStrictRule) {
    // Only root may give folders away, so without it the cases with owner 4242 could not be set
    // up.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand folders to other owners";
    struct Case {
        const char *name;
        mode_t mode;
        uid_t owner;
        bool allowed;
    };
    // The mode and owner are applied to the home folder, which lies above .config and tovi. Those
    // two stay valid, so each result depends on this one folder. Sticky helps only when root owns
    // the folder: 01777 passes for owner 0 and fails for 4242.
    const Case cases[] = {
        {"root's, closed", 0755, 0, true},
        {"root's sticky and open", 01777, 0, true},
        {"root's open, not sticky", 0777, 0, false},
        {"root's group-writable", 0775, 0, false},
        {"another user's sticky and open", 01777, 4242, false},
        {"another user's, closed", 0755, 4242, false},
    };
    const QByteArray homeBytes = QFile::encodeName(home);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::chown(homeBytes.constData(), 0, 0);
        // Needed in every round, because an allowed case has replaced the token with tokenMixed.
        put(tokenA.toLatin1());
        ASSERT_EQ(::chown(homeBytes.constData(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(homeBytes.constData(), c.mode), 0);
        const TokenResult got = readDefault();
        const WriteResult written = write(tokenMixed, file(), ::getuid());
        if (c.allowed) {
            EXPECT_TRUE(got.ok());
            // An empty result means that the write succeeded.
            EXPECT_FALSE(written);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.failure(), Failure::badDirectory);
            EXPECT_EQ(written, Failure::badDirectory);
            // lastRefusedFolder() reflects the latest refusal, here that of the write, and the
            // message for the user is built with it. Another file call placed in between could
            // change both.
            EXPECT_EQ(lastRefusedFolder(), home) << "the message names the folder that failed";
            EXPECT_TRUE(APITokenPresentation::message(Failure::badDirectory)->contains(home));
        }
    }
    ::chown(homeBytes.constData(), 0, 0);
    ::chmod(homeBytes.constData(), 0755);
}

TEST_F(APITokenFileTest, ExportAcceptsOnlyTheTokenFile) {
    EXPECT_EQ(exportTo(tokenA, home + "/api-token"), Failure::wrongLocation);
    // Leads to the same file as the default path, but is refused: a path with ".." does not count
    // as the token file's own.
    EXPECT_EQ(exportTo(tokenA, folder() + "/../tovi/api-token"), Failure::wrongLocation);
    // Nothing was put there before, so a successful export also has to create the folders.
    EXPECT_EQ(exportTo(tokenA, defaultPath()), std::nullopt);
    EXPECT_EQ(readDefault().token(), tokenA);
}

TEST_F(APITokenFileTest, FailedExportLeavesTheLiveTokenIntact) {
    put(tokenA.toLatin1() + "\n");
    // A second hard link makes the same file reachable under another name. The export refuses it
    // as notRegular, and the link is removed so that the next case fails for its own reason.
    ASSERT_EQ(::link(QFile::encodeName(file()).constData(), QFile::encodeName(home + "/hard").constData()), 0);
    EXPECT_EQ(exportTo(tokenMixed, defaultPath()), Failure::notRegular);
    EXPECT_EQ(readDefault().token(), tokenA);
    QFile::remove(home + "/hard");

    ::chmod(QFile::encodeName(file()).constData(), 0400);
    EXPECT_EQ(exportTo(tokenMixed, defaultPath()), Failure::wrongMode);
    // Compared through contents(), as that applies no mode rule; the file still has 0400 here.
    EXPECT_EQ(contents(), tokenA.toLatin1() + "\n");
    ::chmod(QFile::encodeName(file()).constData(), 0600);

    EXPECT_EQ(exportTo("short", defaultPath()), Failure::badContent);
    EXPECT_EQ(readDefault().token(), tokenA);
    EXPECT_EQ(folderEntries(), QStringList{"api-token"});
}

TEST_F(APITokenFileTest, NoDescriptorStaysOpen) {
    // Every path out closes what it opened.
    put(tokenA.toLatin1());
    // Listing the folder opens a descriptor of its own, but it does so in both counts and cancels
    // out.
    const auto count = [] { return QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(); };
    const auto before = count();
    // Repeated so that a descriptor lost per round would add up. Reading, generating and exporting
    // all work on the valid file put there above.
    for (int i = 0; i < 5; ++i) {
        (void)readDefault();
        (void)generateAndWrite();
        (void)exportTo(tokenA, defaultPath());
    }
    EXPECT_EQ(count(), before);
}
