/*
 * Checks which secret backend the setting selects and how the file and memory backends report
 * results. The file backend must tell a missing entry from a file it cannot read, because only the
 * first may lead to a write. The tests go through the same add, read, update and remove calls,
 * with status codes as the outcome.
 */
#include "platform/secrets/SecretBackend.h"

#include "support/ToviTest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

using namespace tovi;

class SecretBackendTest : public test::ToviTest {};

TEST_F(SecretBackendTest, SelectionIsExplicit) {
    EXPECT_TRUE(dynamic_cast<LibsecretBackend *>(SecretBackend::createSelected().get()));
    // Without the setting libsecret is chosen; the file store is used only when the setting asks
    // for it.
    defaults().setValue(SecretBackend::settingKey, QString("file"));
    auto selected = SecretBackend::createSelected();
    auto *file = dynamic_cast<FileSecretBackend *>(selected.get());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path(), tempPath() + "/data/tovi/secrets.json");
}

TEST_F(SecretBackendTest, FileStoreIsPrivateAndRoundTrips) {
    FileSecretBackend b(FileSecretBackend::defaultPath());
    EXPECT_EQ(b.read("svc", "a").status, SecretStatus::notFound);
    // update() does not create an entry, and none of these failed calls may create the file.
    EXPECT_EQ(b.update("svc", "a", "x"), SecretStatus::notFound);
    EXPECT_EQ(b.remove("svc", "a"), SecretStatus::notFound);
    EXPECT_FALSE(QFile::exists(b.path()));

    // The length is given because the data starts with a zero byte, which would otherwise end it
    // at once: two bytes, a space and six letters make 9.
    const QByteArray binary("\x00\xff secret", 9);
    ASSERT_EQ(b.add("svc", "a", binary), SecretStatus::success);
    ASSERT_EQ(b.add("other", "b", "y"), SecretStatus::success);
    EXPECT_EQ(b.read("svc", "a").data, binary);
    EXPECT_EQ(b.update("svc", "a", "z"), SecretStatus::success);
    EXPECT_EQ(b.read("svc", "a").data, QByteArray("z"));
    EXPECT_EQ(b.accounts("svc").accounts, QStringList{"a"});

    auto mode = [](const QString &path) {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The mask drops the file type and keeps the permission bits.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(b.path()), 0600u);
    EXPECT_EQ(mode(QFileInfo(b.path()).absolutePath()), 0700u);

    EXPECT_EQ(b.remove("svc", "a"), SecretStatus::success);
    EXPECT_EQ(b.read("svc", "a").status, SecretStatus::notFound);
    EXPECT_EQ(b.read("other", "b").data, QByteArray("y"));
}

TEST_F(SecretBackendTest, UnparsableFileIsNeverOverwritten) {
    FileSecretBackend b(FileSecretBackend::defaultPath());
    QDir().mkpath(QFileInfo(b.path()).absolutePath());
    // Broken JSON, a value that is not Base64, and a root that is not an object.
    for (const QByteArray &junk : {QByteArray("{oops"), QByteArray(R"({"items":{"s":{"a":"**"}}})"), QByteArray("[]")}) {
        QFile f(b.path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(junk);
        f.close();
        EXPECT_EQ(b.read("s", "a").status, SecretStatus::failed);
        EXPECT_NE(b.add("s", "a", "x"), SecretStatus::success);
        EXPECT_NE(b.remove("s", "a"), SecretStatus::success);
        QFile again(b.path());
        ASSERT_TRUE(again.open(QIODevice::ReadOnly));
        EXPECT_EQ(again.readAll(), junk);
    }
}

TEST_F(SecretBackendTest, MemoryBackendScripting) {
    MemorySecretBackend b;
    b.put("s", "a", "1");
    // Queued results are used up one per read, so the second read succeeds. A failure set for an
    // account comes from its own table.
    b.nextReads = {SecretStatus::locked};
    EXPECT_EQ(b.read("s", "a").status, SecretStatus::locked);
    EXPECT_EQ(b.read("s", "a").data, QByteArray("1"));
    b.readFailures.insert("a", SecretStatus::denied);
    EXPECT_EQ(b.read("s", "a").status, SecretStatus::denied);
    // Reads that were made to fail are counted too.
    EXPECT_EQ(b.count("read:"), 3);
}
