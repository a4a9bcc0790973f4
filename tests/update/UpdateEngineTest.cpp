/*
 * Runs the update path from feed to installation: a facade with a real DebUpdateEngine loads a
 * feed and a package from a local HTTPS server, checks them and hands the file to a fake package
 * tool. The packages are real ones made by dpkg-deb and signed with key pairs made during the
 * test. Time-outs follow a test clock moved by hand, while network work is awaited in real time by
 * turning the event loop. The later tests call the privileged installer's functions directly,
 * partly in forked children that get killed, with the installing step replaced.
 */
#include "UpdateTestSupport.h"

#include "app/AppDelegate.h"
#include "fakes/HttpsFakeServer.h"
#include "platform/PackageTool.h"
#include "update/UpdateMgr.h"
#include "update/installer/VerifiedPackageInstall.h"
#include "update/ombrel/DebUpdateEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <sodium.h>
#include <sys/resource.h>

using namespace tovi;
using namespace tovi::ombrel;
using tovi::test::HttpsFakeServer;
using tovi::test::ToviTest;
using Kind = Ombrel::Status::Kind;

namespace {

// A real Debian package, built once per name and version.
QByteArray makeDeb(const QString &package, const QString &version) {
    // The filler is random, so two builds of one version would differ in their bytes and
    // signatures. Thanks to this cache, makeDeb("tovi", "2.0.0") gives the same bytes wherever a
    // test asks for them again.
    static QHash<QString, QByteArray> made;
    const QString key = package + '_' + version;
    if (made.contains(key))
        return made.value(key);
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("root/DEBIAN"));
    QDir().mkpath(dir.filePath("root/usr/share/doc/" + package));
    QFile control(dir.filePath("root/DEBIAN/control"));
    control.open(QIODevice::WriteOnly);
    control.write(QString("Package: %1\nVersion: %2\nArchitecture: all\nMaintainer: Test <test@localhost>\n"
                          "Description: test package\n")
                      .arg(package, version)
                      .toUtf8());
    // Closed by hand, because dpkg-deb reads the file from another process while this object is
    // still in scope, and bytes left in the buffer would be missing there.
    control.close();
    // Random filler larger than a file buffer, so writes fail where a full disk would.
    QFile filler(dir.filePath("root/usr/share/doc/" + package + "/filler"));
    filler.open(QIODevice::WriteOnly);
    QByteArray noise(96 * 1024, '\0');
    // fillRange counts 32-bit words, not bytes: 96 * 1024 = 98304 bytes are 24576 words. The size
    // must stay a multiple of 4 or the end of the buffer would keep its zeros.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    filler.write(noise);
    filler.close();
    QProcess p;
    // -Znone stores the filler uncompressed, so the package is always larger than the filler.
    // --root-owner-group enters root as the owner of the files, whoever runs the test.
    p.start("dpkg-deb", {"--root-owner-group", "-Znone", "--build", dir.filePath("root"), dir.filePath("out.deb")});
    p.waitForFinished(30000);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    QFile out(dir.filePath("out.deb"));
    out.open(QIODevice::ReadOnly);
    made.insert(key, out.readAll());
    return made.value(key);
}

// An Ed25519 key pair made anew by each default construction. A second object therefore serves as
// a foreign signer whose signatures are well formed but do not match the fixture's key.
struct KeyPair {
    // libsodium writes both keys through raw pointers, so the arrays need their full length before
    // the constructor's body runs.
    QByteArray pk = QByteArray(crypto_sign_PUBLICKEYBYTES, '\0');
    QByteArray sk = QByteArray(crypto_sign_SECRETKEYBYTES, '\0');
    KeyPair() {
        // sodium_init returns 1 when the library is already set up, so only a negative result is a
        // failure and each new pair may call it again.
        if (sodium_init() < 0)
            throw std::runtime_error("sodium");
        crypto_sign_keypair(reinterpret_cast<unsigned char *>(pk.data()), reinterpret_cast<unsigned char *>(sk.data()));
    }
    // Signs the bytes as they are and returns the detached signature in base64, the form used by
    // the feed item and the installer's request. The length output is skipped with nullptr because
    // such a signature has a fixed size.
    QString sign(const QByteArray &data) const {
        QByteArray sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char *>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char *>(data.constData()), quint64(data.size()),
                             reinterpret_cast<const unsigned char *>(sk.constData()));
        return QString::fromLatin1(sig.toBase64());
    }
};

// Wraps the items in the object the engine expects. An empty list still gives a valid feed, which
// leads to "up to date"; cases use that to show that an error has its cause elsewhere.
QByteArray feedOf(const QList<QJsonObject> &items) {
    QJsonArray array;
    for (const auto &i : items)
        array.append(i);
    return QJsonDocument(QJsonObject{{"items", array}}).toJson();
}

} // namespace

// Connects one facade to a real engine and replaces the ends that would reach outside the test:
// the package tool, the start of a new process and the request to quit are recorded instead. The
// feed address and key live in a global configuration, which a test may change after SetUp and
// before its check.
class UpdateEngineTest : public ToviTest {
protected:
    void SetUp() override {
        ToviTest::SetUp();
        ASSERT_TRUE(server.start());
        HttpsFakeServer::trustCertificate(true);
        ombrel::UpdateConfig::values().feedURL = server.url("/feed.json").toString();
        ombrel::UpdateConfig::values().publicKey = QString::fromLatin1(keys.pk.toBase64());
        // The cast is unchecked and relies on the shared tool being a FakePackageTool by now.
        tool = &static_cast<FakePackageTool &>(PackageTool::shared());
        // The tool holds a key of its own, apart from the engine's configuration. A test that goes
        // on to install a package signed with another key has to change both.
        tool->publicKey = QString::fromLatin1(keys.pk.toBase64());

        DebUpdateEngine::Options o;
        o.currentBuild = "1.0.0";
        o.executablePath = "/usr/bin/tovi";
        o.downloadDir = downloadDir();
        // Each start is kept as one list, the program first and its arguments after it. Returning
        // true reports to the engine that the process was started.
        o.startDetached = [this](const QString &program, const QStringList &args) {
            relaunches << (QStringList{program} + args);
            return true;
        };
        o.requestAppTermination = [this] {
            // Keeps the flag's value at the moment of the request, so a test can tell that it was
            // set by the time the application was asked to quit and not just afterwards.
            terminations << QuitFlags::shared().quitForUpdate;
        };
        facade = &SharedInstances::install<Ombrel>(std::make_unique<Ombrel>(DebUpdateEngine::factory(o)));
        UpdateMgr::shared();
    }
    void TearDown() override {
        // The trust is set through a static function and not on this server object, so it has to
        // be withdrawn here or it would reach into later tests.
        HttpsFakeServer::trustCertificate(false);
        ToviTest::TearDown();
    }

    QString downloadDir() const { return tempPath() + "/cache/tovi/updates"; }
    // Hidden files are listed as well, so a partial file left under a dot name would be noticed.
    QStringList downloadedFiles() const { return QDir(downloadDir()).entryList(QDir::Files | QDir::Hidden); }

    // Describes the given bytes truthfully; tests spoil single fields afterwards. The build is not
    // compared with the version inside the package here, so one old package can stand behind
    // several feed entries.
    QJsonObject item(const QString &build, const QByteArray &bytes, const QString &path = "/tovi.deb") {
        return {{"version", build},
                {"build", build},
                {"url", server.url(path).toString()},
                {"length", bytes.size()},
                {"signature", keys.sign(bytes)}};
    }
    // Publishes one release of `build` and serves its package.
    QByteArray publish(const QString &build) {
        const QByteArray deb = makeDeb("tovi", build);
        server.serve("/tovi.deb", deb);
        server.serve("/feed.json", feedOf({item(build, deb)}));
        return deb;
    }

    // Turns the event loop in slices of at most 20 ms until the condition holds or `ms` of real
    // time have passed, whatever the test clock says. The condition is evaluated again after
    // settle(), so a state that was only passed through on the way counts as a failure.
    bool waitFor(const std::function<bool()> &done, int ms = 15000) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        settle();
        return done();
    }
    bool waitForStatus(Kind kind) {
        return waitFor([&] { return facade->status().kind == kind; });
    }
    // Waits for a status at which the engine rests. updateAvailable is one of them because a check
    // started by the user stops there for an answer; a background check goes on to the download,
    // so its tests wait for readyToInstall or an error by name.
    bool waitForEnd() {
        return waitFor([&] {
            const Kind k = facade->status().kind;
            return k == Kind::error || k == Kind::upToDate || k == Kind::readyToInstall || k == Kind::updateAvailable;
        });
    }
    int packageRequests() const {
        int n = 0;
        for (const auto &r : server.requests())
            n += r.path == "/tovi.deb";
        return n;
    }

    KeyPair keys;
    HttpsFakeServer server;
    FakePackageTool *tool = nullptr;
    // Borrowed: the facade was handed over to the shared instances, which own it.
    Ombrel *facade = nullptr;
    QList<QStringList> relaunches;
    QList<bool> terminations;
};

TEST_F(UpdateEngineTest, NothingNewerMeansUpToDate) {
    const QByteArray old = makeDeb("tovi", "1.0.0");
    // None of these is newer than the running 1.0.0. In Debian's order a tilde sorts even before
    // the end of the text, so 1.0.0~rc1 comes before 1.0.0, while a plain text comparison would
    // put it after.
    server.serve("/feed.json", feedOf({item("1.0.0", old), item("0.9.1", old), item("1.0.0~rc1", old)}));
    facade->check(true);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(facade->status(), Ombrel::Status::upToDate());
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests()[0].target.startsWith("/feed.json?t="));
    EXPECT_FALSE(facade->updater()->sessionInProgress());
}

TEST_F(UpdateEngineTest, AnEmptyFeedMeansUpToDate) {
    server.serve("/feed.json", R"({"items": []})");
    facade->check(true);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(facade->status(), Ombrel::Status::upToDate());
}

TEST_F(UpdateEngineTest, OfferDownloadVerifyInstallAndRestart) {
    const QByteArray deb = publish("2.0.0");
    facade->check(true);
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(facade->status(), Ombrel::Status::updateAvailable("2.0.0"));
    EXPECT_EQ(facade->availableBuildNumber(), QString("2.0.0"));
    EXPECT_EQ(packageRequests(), 0) << "nothing is downloaded before the user agrees";

    QList<double> fractions;
    // Connected only after the offer, so the list holds the download's fractions alone. It has to
    // end at exactly 1.0, as the announced length is the size of the bytes served.
    QObject::connect(facade, &Ombrel::statusChanged, [&](const Ombrel::Status &s) {
        if (s.kind == Kind::downloading)
            fractions << s.progress;
    });
    facade->downloadAndInstall();
    ASSERT_TRUE(waitForStatus(Kind::readyToInstall)) << facade->status();
    ASSERT_FALSE(fractions.isEmpty());
    EXPECT_EQ(fractions.first(), 0.0);
    EXPECT_EQ(fractions.last(), 1.0);

    // The verified file waits in a private folder.
    const QString path = downloadDir() + "/tovi-update.deb";
    EXPECT_EQ(downloadedFiles(), QStringList{"tovi-update.deb"});
    // Qt gives owner, user, group and others one hex digit each, so 0x0077 picks out group and
    // others. A folder with mode 0755 would leave 0x0055 here; one with 0700 leaves 0.
    EXPECT_EQ(QFileInfo(downloadDir()).permissions() & 0x0077, 0);
    EXPECT_EQ(QFileInfo(path).permissions() & 0x0077, 0);
    settle();
    EXPECT_EQ(UpdateMgr::shared().checkStatus(), UpdateCheckStatus::readyToInstall());

    // "Restart Now".
    QuitFlags::shared().quitForUpdate = true;
    facade->installAndRelaunch();
    ASSERT_TRUE(waitFor([&] { return !terminations.isEmpty(); }));
    EXPECT_EQ(terminations, QList<bool>{true});
    // The engine asks which package the running executable belongs to before it installs. The
    // fake's preset answer lets it go on; the failure cases further down give no owner or another
    // one.
    EXPECT_EQ(tool->ownerQueries, QStringList{"/usr/bin/tovi"});
    ASSERT_EQ(tool->installedFiles, QStringList{path});
    // Version and signature travel along with the path, so that the helper run by pkexec can check
    // the file for itself and need not rely on the engine's earlier check.
    EXPECT_EQ(tool->installArgvs.first(),
              (QStringList{"pkexec", "/usr/libexec/tovi/tovi-update-install", path, "2.0.0", keys.sign(deb)}));
    EXPECT_EQ(tool->installedBytes.first(), deb);
    EXPECT_EQ(relaunches, (QList<QStringList>{{"/usr/bin/tovi", "--wait-for-pid",
                                                QString::number(QCoreApplication::applicationPid())}}));
    EXPECT_TRUE(downloadedFiles().isEmpty());
    EXPECT_TRUE(syslog().texts("UserDriver").contains("[Ombrel] 安裝完成"));
    settle();
    EXPECT_TRUE(QuitFlags::shared().quitForUpdate);
}

TEST_F(UpdateEngineTest, ABackgroundCheckDownloadsAndStopsAtReadyToInstall) {
    publish("2.0.0");
    facade->checkInBackground();
    ASSERT_TRUE(waitForStatus(Kind::readyToInstall)) << facade->status();
    EXPECT_TRUE(tool->installedFiles.isEmpty());
    EXPECT_TRUE(terminations.isEmpty());
}

TEST_F(UpdateEngineTest, TheNewestNewerBuildIsOfferedAndASkippedOneIsNot) {
    const QByteArray a = makeDeb("tovi", "1.5.0");
    const QByteArray b = makeDeb("tovi", "2.0.0");
    // The newest build stands in the middle, so an engine that took the first or the last entry
    // would fail here.
    server.serve("/feed.json", feedOf({item("1.5.0", a), item("2.0.0", b), item("0.5", a)}));
    facade->check(true);
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(facade->status(), Ombrel::Status::updateAvailable("2.0.0"));

    facade->skipVersion("2.0.0");
    EXPECT_EQ(defaults().string(UpdateConfig::skippedBuildKey), QString("2.0.0"));
    // Skipping 2.0.0 does not fall back to 1.5.0, although that is still in the feed and newer
    // than the running 1.0.0: the answer is "up to date".
    facade->check(true);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(facade->status(), Ombrel::Status::upToDate());

    const QByteArray c = makeDeb("tovi", "2.0.1");
    // The skipped 2.0.0 stays in the feed beside 2.0.1, which shows that a skip holds for that one
    // build and not for what comes after it.
    server.serve("/feed.json", feedOf({item("2.0.0", b), item("2.0.1", c)}));
    facade->check(true);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(facade->status(), Ombrel::Status::updateAvailable("2.0.1"));

    // Dismissing remembers nothing.
    facade->remindLater();
    facade->check(true);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(facade->status(), Ombrel::Status::updateAvailable("2.0.1"));
}

// --- bad feeds --------------------------------------------------------------

struct FeedCase {
    const char *name;
    std::function<void(UpdateEngineTest &t, HttpsFakeServer &s, MemoryUserDefaults &d)> setUp;
    const char *messagePart;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const FeedCase &c, std::ostream *os) { *os << c.name; }

class BadFeedTest : public UpdateEngineTest, public ::testing::WithParamInterface<FeedCase> {
public:
    // Good in form only: the signature has the right 64 bytes but signs nothing, and no package is
    // served. That is enough, because these cases must end before a download. It is public and
    // static so that the lambdas in the table can reach it.
    static QJsonObject goodItem(HttpsFakeServer &s) {
        return {{"version", "2.0.0"}, {"build", "2.0.0"}, {"url", s.url("/tovi.deb").toString()},
                {"length", 10}, {"signature", QString(QByteArray(64, 's').toBase64())}};
    }
    static QByteArray withItem(HttpsFakeServer &s, const std::function<void(QJsonObject &)> &change) {
        QJsonObject o = goodItem(s);
        change(o);
        return feedOf({o});
    }
};

// The oversized feed is valid JSON, an empty list with 2 << 20 = 2097152 spaces in it, so only the
// size limit can refuse it. The notFound case changes nothing: no feed has been served at that
// point, and the server answers 404.
const FeedCase kFeedCases[] = {
    {"brokenJson", [](auto &, HttpsFakeServer &s, auto &) { s.serve("/feed.json", "{\"items\": [}"); }, "not valid JSON"},
    {"notAnObject", [](auto &, HttpsFakeServer &s, auto &) { s.serve("/feed.json", "[1,2]"); }, "no list of items"},
    {"oversized",
     [](auto &, HttpsFakeServer &s, auto &) { s.serve("/feed.json", "{\"items\": [" + QByteArray(2 << 20, ' ') + "]}"); },
     "larger than"},
    {"lengthIsText",
     [](auto &, HttpsFakeServer &s, auto &) {
         // A text is refused even if it reads as a number.
         s.serve("/feed.json", BadFeedTest::withItem(s, [](QJsonObject &o) { o["length"] = "10"; }));
     },
     "no valid length"},
    {"lengthIsFractional",
     [](auto &, HttpsFakeServer &s, auto &) {
         // Must be refused, not cut down to 10.
         s.serve("/feed.json", BadFeedTest::withItem(s, [](QJsonObject &o) { o["length"] = 10.5; }));
     },
     "no valid length"},
    {"buildIsNumber",
     [](auto &, HttpsFakeServer &s, auto &) {
         s.serve("/feed.json", BadFeedTest::withItem(s, [](QJsonObject &o) { o["build"] = 2; }));
     },
     "has no text \"build\""},
    {"buildIsNoVersion",
     [](auto &, HttpsFakeServer &s, auto &) {
         s.serve("/feed.json", BadFeedTest::withItem(s, [](QJsonObject &o) { o["build"] = "../../x"; }));
     },
     "invalid build"},
    {"missingURL",
     [](auto &, HttpsFakeServer &s, auto &) {
         s.serve("/feed.json", BadFeedTest::withItem(s, [](QJsonObject &o) { o.remove("url"); }));
     },
     "has no text \"url\""},
    {"missingSignature",
     [](auto &, HttpsFakeServer &s, auto &) {
         s.serve("/feed.json", BadFeedTest::withItem(s, [](QJsonObject &o) { o.remove("signature"); }));
     },
     "has no text \"signature\""},
    {"plainHttpPackage",
     [](auto &, HttpsFakeServer &s, auto &) {
         // Host and port are those of the running test server, so the scheme is what has to be
         // refused.
         s.serve("/feed.json", BadFeedTest::withItem(s, [&s](QJsonObject &o) {
                     o["url"] = QString("http://127.0.0.1:%1/tovi.deb").arg(s.serverPort());
                 }));
     },
     "not https"},
    {"notFound", [](auto &, auto &, auto &) {}, "HTTP status 404"},
    {"plainHttpFeed",
     [](auto &, HttpsFakeServer &s, auto &) {
         UpdateConfig::values().feedURL = QString("http://127.0.0.1:%1/feed.json").arg(s.serverPort());
     },
     "not an https address"},
    {"untrustedCertificate",
     [](auto &, HttpsFakeServer &s, auto &) {
         // Takes back the trust given in SetUp. The feed behind it is valid and empty, so an
         // engine that did not check the certificate would report "up to date" and fail the test.
         HttpsFakeServer::trustCertificate(false);
         s.serve("/feed.json", feedOf({}));
     },
     "could not be loaded"},
    {"malformedKey",
     [](auto &, HttpsFakeServer &s, auto &) {
         UpdateConfig::values().publicKey = QString("c2hvcnQ=");
         // Again a valid, empty feed: without the check of the key the result would be "up to
         // date" and no error.
         s.serve("/feed.json", feedOf({}));
     },
     "not a valid Ed25519 key"},
};

TEST_P(BadFeedTest, IsAClearErrorAndNothingIsDownloaded) {
    const FeedCase &c = GetParam();
    c.setUp(*this, server, defaults());
    facade->check(true);
    ASSERT_TRUE(waitForEnd()) << facade->status();
    EXPECT_EQ(facade->status().kind, Kind::error);
    EXPECT_TRUE(facade->status().text.contains(c.messagePart)) << facade->status();
    EXPECT_EQ(packageRequests(), 0);
    EXPECT_FALSE(facade->updater()->sessionInProgress());
}

// The case's name becomes part of the test's name, so it has to be unique within its table and
// keep to ASCII letters and digits. The same goes for the tables below.
INSTANTIATE_TEST_SUITE_P(Feeds, BadFeedTest, ::testing::ValuesIn(kFeedCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UpdateEngineTest, ASilentFeedEndsInAnErrorOnTheClock) {
    server.route("GET", "/feed.json", [](const auto &) {
        HttpsFakeServer::Response r;
        r.silent = true;
        return r;
    });
    facade->check(true);
    // The clock may move only once the request has reached the server; before that the time-out
    // might not have been started, and the step of 30 would be lost. No real 30 seconds pass.
    ASSERT_TRUE(waitFor([&] { return !server.requests().isEmpty(); }));
    clock().advance(30);
    ASSERT_TRUE(waitFor([&] { return !facade->updater()->sessionInProgress(); }));
    EXPECT_EQ(facade->status(), Ombrel::Status::error("The update server did not answer."));
}

// Files of the user's account can be changed by any program the user runs;
// root must install only what it verified itself.
TEST_F(UpdateEngineTest, APackageSwappedAfterVerificationNeverReachesRoot) {
    publish("2.0.0");
    facade->checkInBackground();
    ASSERT_TRUE(waitForStatus(Kind::readyToInstall)) << facade->status();
    settle();
    const QString path = downloadDir() + "/tovi-update.deb";
    const QByteArray other = makeDeb("tovi", "2.0.0-evil");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(other);
    f.close();
    facade->installAndRelaunch();
    ASSERT_TRUE(waitForStatus(Kind::error));
    EXPECT_TRUE(facade->status().text.contains("signature does not match")) << facade->status();
    // The fake keeps two records: installedFiles notes that it was asked, installedBytes what got
    // past the check of the signature. One entry in the first and none in the second place the
    // refusal in the installer's own check.
    ASSERT_EQ(tool->installedFiles, QStringList{path}) << "the installer was asked";
    EXPECT_TRUE(tool->installedBytes.isEmpty()) << "but nothing reached the package tool";
    EXPECT_TRUE(relaunches.isEmpty());
    EXPECT_TRUE(terminations.isEmpty());
}

TEST_F(UpdateEngineTest, TheUsersSettingsCannotChooseTheFeedOrTheKey) {
    KeyPair intruder;
    HttpsFakeServer other;
    ASSERT_TRUE(other.start());
    const QByteArray evil = makeDeb("tovi", "9.0.0");
    other.serve("/tovi.deb", evil);
    // This feed is consistent in itself: a higher version, the right length and a signature that
    // matches the intruder's key. If both settings below were honoured, 9.0.0 would be offered.
    other.serve("/feed.json", feedOf({{{"version", "9.0.0"},
                                       {"build", "9.0.0"},
                                       {"url", other.url("/tovi.deb").toString()},
                                       {"length", evil.size()},
                                       {"signature", intruder.sign(evil)}}}));
    defaults().setValue("tovi.updateFeedURL", other.url("/feed.json").toString());
    defaults().setValue("tovi.updatePublicKey", QString::fromLatin1(intruder.pk.toBase64()));
    publish("2.0.0");
    facade->check(true);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(facade->status(), Ombrel::Status::updateAvailable("2.0.0"));
    EXPECT_TRUE(other.requests().isEmpty());

    // A build without a service stays without one, whatever the settings say.
    ombrel::UpdateConfig::values() = {};
    EXPECT_FALSE(UpdateMgr::hasUpdateService());
    EXPECT_FALSE(facade->feedURLString());
}

TEST_F(UpdateEngineTest, WithoutAServiceTheCheckSaysSo) {
    // The feed address stays set; a missing key alone is enough for a build to count as having no
    // update service.
    ombrel::UpdateConfig::values().publicKey.clear();
    facade->check(true);
    settle();
    EXPECT_EQ(facade->status(), Ombrel::Status::error("This build of Tovi has no update service."));
}

// --- bad packages -----------------------------------------------------------

struct PackageCase {
    const char *name;
    // The package built and served for the offered build 2.0.0...
    const char *package;
    const char *version;
    // ...and how its feed item or the served bytes are spoiled.
    std::function<void(QJsonObject &item, QByteArray &served, const KeyPair &keys)> spoil;
    const char *messagePart;
};

void PrintTo(const PackageCase &c, std::ostream *os) { *os << c.name; }

class BadPackageTest : public UpdateEngineTest, public ::testing::WithParamInterface<PackageCase> {};

// In the two length cases the signature fits the served bytes, so the length is what gives them
// away: announcing 10 bytes less makes the download overrun, announcing 10 more makes it end too
// early.
const PackageCase kPackageCases[] = {
    {"longerThanAnnounced", "tovi", "2.0.0",
     [](QJsonObject &o, QByteArray &served, auto &) { o["length"] = served.size() - 10; },
     "larger than the feed announced"},
    {"shorterThanAnnounced", "tovi", "2.0.0",
     [](QJsonObject &o, QByteArray &served, auto &) { o["length"] = served.size() + 10; }, "the feed announced"},
    {"shortSignature", "tovi", "2.0.0",
     [](QJsonObject &o, auto &, auto &) {
         // Keeps 32 of the 64 bytes and encodes them again. The result is proper base64, so it is
         // the length that is refused and not the encoding.
         o["signature"] = QString(QByteArray::fromBase64(o["signature"].toString().toLatin1()).left(32).toBase64());
     },
     "signature is missing or malformed"},
    {"oneTamperedByte", "tovi", "2.0.0",
     [](auto &, QByteArray &served, auto &) { served[served.size() / 2] = char(served[served.size() / 2] ^ 0x01); },
     "signature does not match"},
    {"signedWithAnotherKey", "tovi", "2.0.0",
     [](QJsonObject &o, QByteArray &served, auto &) { o["signature"] = KeyPair().sign(served); },
     "signature does not match"},
    {"anotherPackage", "tovi-helper", "2.0.0", [](auto &, auto &, auto &) {}, "not \"tovi\""},
    {"anotherVersion", "tovi", "1.9.0", [](auto &, auto &, auto &) {}, "holds version 1.9.0, not 2.0.0"},
    {"notAPackage", "tovi", "2.0.0",
     [](QJsonObject &o, QByteArray &served, const KeyPair &keys) {
         // Announced with the right length and signed with the right key, so it passes both of
         // those checks and fails only when the package's fields are read. The two cases before it
         // get equally far.
         served = QByteArray(5000, 'j');
         o["length"] = served.size();
         o["signature"] = keys.sign(served);
     },
     "not a readable Debian package"},
};

TEST_P(BadPackageTest, IsRefusedDeletedAndNeverHandedOn) {
    const PackageCase &c = GetParam();
    const QByteArray deb = makeDeb(c.package, c.version);
    QJsonObject o = item("2.0.0", deb);
    QByteArray served = deb;
    c.spoil(o, served, keys);
    server.serve("/tovi.deb", served);
    server.serve("/feed.json", feedOf({o}));
    facade->check(true);
    ASSERT_TRUE(waitForEnd());
    ASSERT_EQ(facade->status().kind, Kind::updateAvailable) << facade->status();
    facade->downloadAndInstall();
    ASSERT_TRUE(waitFor([&] { return facade->status().kind == Kind::error; })) << facade->status();
    EXPECT_TRUE(facade->status().text.contains(c.messagePart)) << facade->status();
    EXPECT_TRUE(downloadedFiles().isEmpty()) << downloadedFiles().join(",").toStdString();
    EXPECT_TRUE(tool->installedFiles.isEmpty());
    EXPECT_FALSE(facade->updater()->sessionInProgress());
    // After a refusal, the install command must find nothing to act on. A reply kept from the
    // failed session would show up as an entry in installedFiles.
    facade->installAndRelaunch();
    settle();
    EXPECT_TRUE(tool->installedFiles.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Packages, BadPackageTest, ::testing::ValuesIn(kPackageCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UpdateEngineTest, AStalledDownloadEndsOnTheClockAndLeavesNoFile) {
    const QByteArray deb = makeDeb("tovi", "2.0.0");
    server.route("GET", "/tovi.deb", [deb](const auto &) {
        HttpsFakeServer::Response r;
        r.body = deb;
        // The server stops after 1000 bytes of a package of more than 98304, so the status stays
        // at downloading with a small fraction until the clock moves.
        r.stallAfter = 1000;
        return r;
    });
    server.serve("/feed.json", feedOf({item("2.0.0", deb)}));
    facade->checkInBackground();
    ASSERT_TRUE(waitFor([&] {
        return facade->status().kind == Kind::downloading && facade->status().progress > 0;
    }));
    EXPECT_FALSE(downloadedFiles().isEmpty()) << "the partial file exists while downloading";
    clock().advance(30);
    ASSERT_TRUE(waitForStatus(Kind::error));
    EXPECT_EQ(facade->status(), Ombrel::Status::error("The download stalled."));
    EXPECT_TRUE(downloadedFiles().isEmpty());
}

TEST_F(UpdateEngineTest, AReplyHeadWithoutEndEndsTheFeedOrTheDownloadAtOnce) {
    struct Case {
        const char *name;
        const char *path;
        test::HeaderFlood flood;
        const char *error;
    };
    const Case cases[] = {
        {"feed, one endless line", "/feed.json", test::HeaderFlood::oneLine,
         "The update feed could not be loaded: The reply's headers are larger than 65536 bytes."},
        {"feed, lines without end", "/feed.json", test::HeaderFlood::manyLines,
         "The update feed could not be loaded: The reply's headers are larger than 65536 bytes."},
        {"package, one endless line", "/tovi.deb", test::HeaderFlood::oneLine,
         "The download failed: The reply's headers are larger than 65536 bytes."},
        {"package, lines without end", "/tovi.deb", test::HeaderFlood::manyLines,
         "The download failed: The reply's headers are larger than 65536 bytes."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Serves the feed and the package afresh, then one of the two is replaced by the flood.
        // Without this, the package cases would still meet the flooded feed of the case before and
        // never get to the download.
        publish("2.0.0");
        server.route("GET", c.path, [&c](const auto &) {
            HttpsFakeServer::Response r;
            r.headerFlood = c.flood;
            return r;
        });
        facade->checkInBackground();
        // The clock stands still: only the bound on the head ends these.
        ASSERT_TRUE(waitForStatus(Kind::error)) << facade->status();
        EXPECT_EQ(facade->status(), Ombrel::Status::error(c.error));
        EXPECT_TRUE(downloadedFiles().isEmpty());
    }
}

TEST_F(UpdateEngineTest, AFullDiskRefusesTheDownload) {
    publish("2.0.0");
    facade->check(true);
    // The package is built and offered before the limit is set, because the limit applies to any
    // file this process writes and is passed on to child processes such as dpkg-deb.
    ASSERT_TRUE(waitForEnd());
    // Files may grow to 8 KiB only: writes past it fail as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered. An ordinary process cannot raise its hard limit again, so
    // lowering that one would make the way back impossible.
    small.rlim_cur = 8192;
    setrlimit(RLIMIT_FSIZE, &small);
    facade->downloadAndInstall();
    // The result is kept and judged only after limit and signal are restored: a failing ASSERT
    // leaves the test at once, and the tests after it would run with the small limit.
    const bool ended = waitFor([&] { return facade->status().kind == Kind::error; });
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);
    ASSERT_TRUE(ended) << facade->status();
    EXPECT_TRUE(facade->status().text.contains("cannot be saved")) << facade->status();
    EXPECT_TRUE(downloadedFiles().isEmpty());
    EXPECT_TRUE(tool->installedFiles.isEmpty());
}

TEST_F(UpdateEngineTest, APackageSignedWithTheOpensslToolVerifies) {
    // The release step: an Ed25519 key and `openssl pkeyutl -sign -rawin`.
    QTemporaryDir dir;
    const QByteArray deb = makeDeb("tovi", "2.0.0");
    QFile f(dir.filePath("tovi.deb"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(deb);
    f.close();
    auto run = [](const QStringList &args) {
        QProcess p;
        p.start("openssl", args);
        p.waitForFinished(30000);
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput();
    };
    run({"genpkey", "-algorithm", "ed25519", "-out", dir.filePath("release.pem")});
    // Ed25519 signs the message itself and not a digest made beforehand, so -rawin passes the
    // whole file in.
    run({"pkeyutl", "-sign", "-rawin", "-inkey", dir.filePath("release.pem"), "-in", dir.filePath("tovi.deb"),
         "-out", dir.filePath("tovi.deb.sig")});
    const QByteArray der = run({"pkey", "-in", dir.filePath("release.pem"), "-pubout", "-outform", "DER"});
    QFile sig(dir.filePath("tovi.deb.sig"));
    ASSERT_TRUE(sig.open(QIODevice::ReadOnly));
    // The DER form of an Ed25519 public key is a fixed header of 12 bytes followed by the raw key,
    // 44 bytes in all, so the last 32 are the key.
    ombrel::UpdateConfig::values().publicKey = QString::fromLatin1(der.right(32).toBase64());
    tool->publicKey = ombrel::UpdateConfig::values().publicKey;
    QJsonObject o = item("2.0.0", deb);
    // Replaces the signature that item() made with the fixture's key, which no longer fits the
    // configured one.
    o["signature"] = QString::fromLatin1(sig.readAll().toBase64());
    server.serve("/tovi.deb", deb);
    server.serve("/feed.json", feedOf({o}));

    facade->checkInBackground();
    ASSERT_TRUE(waitForStatus(Kind::readyToInstall)) << facade->status();
}

// --- installation failures --------------------------------------------------

struct InstallCase {
    const char *name;
    std::optional<QString> owner;
    PackageTool::Result result;
    const char *messagePart;
};

void PrintTo(const InstallCase &c, std::ostream *os) { *os << c.name; }

class FailedInstallTest : public UpdateEngineTest, public ::testing::WithParamInterface<InstallCase> {};

// The first two cases carry a successful result on purpose. If the engine asked the tool in spite
// of the wrong owner, the installation would go through and the expected error would be missing.
const InstallCase kInstallCases[] = {
    {"sourceBuild", std::nullopt, {true, 0, {}}, "was not installed from its package"},
    {"otherOwner", QString("tovi-nightly"), {true, 0, {}}, "was not installed from its package"},
    {"promptCancelled", QString("tovi"), {false, 126, "Error executing command as another user: Request dismissed"},
     "Request dismissed"},
    {"aptFails", QString("tovi"), {false, 100, "E: Sub-process /usr/bin/dpkg returned an error code (1)"},
     "E: Sub-process /usr/bin/dpkg returned an error code (1)"},
    {"pkexecMissing", QString("tovi"), {false, -1, "pkexec could not be started; is it installed?"},
     "pkexec could not be started"},
};

TEST_P(FailedInstallTest, ReportsTheErrorClearsTheQuitFlagAndKeepsRunning) {
    const InstallCase &c = GetParam();
    tool->owner = c.owner;
    tool->installResult = c.result;
    publish("2.0.0");
    facade->checkInBackground();
    ASSERT_TRUE(waitForStatus(Kind::readyToInstall)) << facade->status();
    settle();
    QuitFlags::shared().quitForUpdate = true;
    facade->installAndRelaunch();
    ASSERT_TRUE(waitForStatus(Kind::error));
    EXPECT_TRUE(facade->status().text.contains(c.messagePart)) << facade->status();
    settle();
    // The flag has to be taken back after a failure, since the application keeps running and a
    // later ordinary quit would otherwise look like one for the update.
    EXPECT_FALSE(QuitFlags::shared().quitForUpdate);
    EXPECT_TRUE(terminations.isEmpty());
    EXPECT_TRUE(relaunches.isEmpty());
    EXPECT_TRUE(downloadedFiles().isEmpty());
    EXPECT_FALSE(facade->updater()->sessionInProgress());
    // A wrong owner stops the engine before the tool is asked. The other cases fail inside the
    // tool, so they do leave an entry there.
    if (!c.owner || *c.owner != "tovi")
        EXPECT_TRUE(tool->installedFiles.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Installs, FailedInstallTest, ::testing::ValuesIn(kInstallCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the privileged installer ------------------------------------------------

namespace {

// One request to the installer. It starts out correct, and spoil gets everything it may need to
// break one thing: the request, the folder, the installed version and the right key for signing
// again. An `installed` left empty, as in the first case, does not stand in the way of the
// installation.
struct InstallerCase {
    const char *name;
    // Spoils the request, the files or the installed version before the run.
    std::function<void(updateinstall::Request &r, QTemporaryDir &dir, std::string &installed, const KeyPair &keys)> spoil;
    const char *messagePart; // empty: installed
};

void PrintTo(const InstallerCase &c, std::ostream *os) { *os << c.name; }

// Overwrites an existing file in place, so it keeps its inode: a reader still holding that file
// open, and not a copy of it, would see the new bytes. The destructor closes the file and flushes
// it.
void writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

const InstallerCase kInstallerCases[] = {
    {"verified", [](auto &, auto &, auto &, auto &) {}, ""},
    {"olderInstalled", [](auto &, auto &, std::string &installed, auto &) { installed = "1.0.0"; }, ""},
    {"otherKey",
     [](updateinstall::Request &r, auto &, auto &, auto &) {
         // makeDeb returns the cached bytes that are already in the source file, so this signature
         // covers the right content and only its key is wrong.
         r.signature = KeyPair().sign(makeDeb("tovi", "2.0.0")).toStdString();
     },
     "signature does not match"},
    {"swappedBeforeTheCopy",
     [](auto &r, auto &, auto &, auto &) { writeFile(QString::fromStdString(r.source), makeDeb("tovi", "2.0.0-x")); },
     "signature does not match"},
    {"malformedSignature", [](auto &r, auto &, auto &, auto &) { r.signature = "c2hvcnQ="; }, "missing or malformed"},
    {"otherPackage",
     [](auto &r, auto &, auto &, const KeyPair &keys) {
         const QByteArray deb = makeDeb("tovi-tools", "2.0.0");
         writeFile(QString::fromStdString(r.source), deb);
         // Signed with the right key so that the run gets past the signature and is refused for
         // the package's name.
         r.signature = keys.sign(deb).toStdString();
     },
     "not \"tovi\""},
    {"otherVersion", [](auto &r, auto &, auto &, auto &) { r.version = "2.0.1"; }, "holds version 2.0.0, not 2.0.1"},
    {"notAVersion", [](auto &r, auto &, auto &, auto &) { r.version = "2.0.0 --force-all"; }, "not a package version"},
    {"sameAsInstalled", [](auto &, auto &, std::string &installed, auto &) { installed = "2.0.0"; },
     "not newer than the installed 2.0.0"},
    {"olderThanInstalled", [](auto &, auto &, std::string &installed, auto &) { installed = "3.0.0"; },
     "not newer than the installed 3.0.0"},
    {"sourceIsALink",
     [](updateinstall::Request &r, QTemporaryDir &dir, auto &, auto &) {
         QFile::link(QString::fromStdString(r.source), dir.filePath("link.deb"));
         // The link leads to the good package, with fitting version and signature, so being a link
         // is the only thing to refuse.
         r.source = dir.filePath("link.deb").toStdString();
     },
     "cannot be read"},
    {"sourceIsAFolder", [](auto &r, QTemporaryDir &dir, auto &, auto &) { r.source = dir.path().toStdString(); },
     "cannot be read"},
    {"stagingOpenToOthers",
     [](auto &, QTemporaryDir &dir, auto &, auto &) {
         QDir().mkpath(dir.filePath("staging"));
         // Set explicitly, as the mode given by mkpath depends on the umask. 0x7777 opens the
         // folder to everyone, and the installer must refuse it as it finds it.
         QFile::setPermissions(dir.filePath("staging"), QFileDevice::Permissions(0x7777));
     },
     "not a private folder"},
    {"stagingIsALink",
     [](auto &, QTemporaryDir &dir, auto &, auto &) {
         QDir().mkpath(dir.filePath("elsewhere"));
         QFile::link(dir.filePath("elsewhere"), dir.filePath("staging"));
     },
     "not a private folder"},
};

} // namespace

class InstallerTest : public ::testing::TestWithParam<InstallerCase> {};

TEST_P(InstallerTest, InstallsOnlyItsOwnVerifiedCopy) {
    const InstallerCase &c = GetParam();
    KeyPair keys;
    QTemporaryDir dir;
    const QByteArray deb = makeDeb("tovi", "2.0.0");
    writeFile(dir.filePath("tovi-update.deb"), deb);
    updateinstall::Request request{dir.filePath("tovi-update.deb").toStdString(), "2.0.0", keys.sign(deb).toStdString()};
    std::string installed;
    c.spoil(request, dir, installed, keys);

    // Starts from the real steps, so copying, checking and reading the package run as they are.
    // The installed version and the installation itself are replaced, which keeps the machine's
    // packages out of the test.
    updateinstall::Steps steps = updateinstall::systemSteps();
    steps.installedVersion = [&] { return installed; };
    // The user's file changes once the copy is taken; the copy is what counts.
    const auto readFields = steps.readFields;
    steps.readFields = [&](const std::string &path, std::string &package, std::string &version) {
        writeFile(QString::fromStdString(request.source), makeDeb("tovi", "2.0.0-x"));
        return readFields(path, package, version);
    };
    QStringList installedPaths;
    QList<QByteArray> installedBytes;
    steps.install = [&](const std::string &path, std::string &) {
        installedPaths << QString::fromStdString(path);
        QFile f(QString::fromStdString(path));
        // Read here and not after the run, since the staged copy is already removed when
        // installVerified returns.
        installedBytes << (f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
        return 0;
    };
    const QString staging = dir.filePath("staging");
    const updateinstall::Outcome out =
        updateinstall::installVerified(request, keys.pk.toBase64().toStdString(), staging.toStdString(), steps);

    if (!*c.messagePart) {
        EXPECT_EQ(out.exitCode, 0) << out.message;
        ASSERT_EQ(installedBytes, QList<QByteArray>{deb});
        EXPECT_EQ(QFileInfo(installedPaths.first()).absolutePath(), staging);
        EXPECT_TRUE(installedPaths.first().endsWith(".deb")) << "apt-get takes only a .deb name for a file";
        EXPECT_EQ(QFileInfo(staging).permissions() & 0x0077, 0);
    } else {
        EXPECT_EQ(out.exitCode, 1);
        EXPECT_NE(out.message.find(c.messagePart), std::string::npos) << out.message;
        EXPECT_TRUE(installedBytes.isEmpty());
    }
    // Some requests are refused without a real staging folder: it may be missing or, in one case,
    // be a link. Only a real folder can be searched for leftovers.
    if (QFileInfo(staging).isDir() && !QFileInfo(staging).isSymLink()) {
        EXPECT_TRUE(QDir(staging).entryList(QDir::Files | QDir::Hidden).isEmpty()) << "the copy is removed";
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, InstallerTest, ::testing::ValuesIn(kInstallerCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the installer's runs, killed or side by side ---------------------------------

namespace {

// A run of the installer in a child process that stops once its copy is
// staged (in the step that reads the package), until it is killed.
struct StoppedRun {
    pid_t pid = -1;
    // Returns true only after the child has sent one byte from its readFields step, so the caller
    // knows that the copy exists and need not guess with a delay.
    bool start(const updateinstall::Request &request, const std::string &key, const std::string &staging,
               bool signalHandlers) {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            close(ready[0]);
            if (signalHandlers)
                updateinstall::removeStagedCopyOnSignals();
            updateinstall::Steps steps = updateinstall::systemSteps();
            steps.readFields = [&](const std::string &, std::string &, std::string &) {
                (void)!write(ready[1], "s", 1);
                // pause() returns once a signal handler has run, so without the loop the run could
                // go on past this step.
                for (;;)
                    pause();
                return false;
            };
            updateinstall::installVerified(request, key, staging, steps);
            // Reached only if the run ended before the package was read. _exit skips the exit
            // handlers and static destructors that the child inherited from the test program; no
            // byte was sent, so start() reports false.
            _exit(3);
        }
        // The parent must give up its own write end. Otherwise a child that ended early would
        // leave the read below waiting for ever instead of returning 0.
        close(ready[1]);
        char c = 0;
        const bool staged = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        return staged;
    }
    // Waits for the child's end as well, so its clean-up is over before the caller counts files.
    // Afterwards pid is -1 and a second call does nothing; the guard matters, as kill() with -1
    // would signal every process the user may signal.
    void end(int sig) {
        if (pid <= 0)
            return;
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    // Also ends the child when a failing ASSERT leaves the test early. SIGKILL cannot be caught or
    // ignored, so the wait in end() does come back.
    ~StoppedRun() { end(SIGKILL); }
};

// Holds one correct request that runs in child processes and runs in this process share. They use
// the same staging folder, which is where they meet and have to take turns.
class InstallerRunsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        writeFile(dir.filePath("tovi-update.deb"), deb);
        request = {dir.filePath("tovi-update.deb").toStdString(), "2.0.0", keys.sign(deb).toStdString()};
        key = keys.pk.toBase64().toStdString();
        staging = dir.filePath("staging").toStdString();
    }
    QStringList stagedFiles() const {
        return QDir(QString::fromStdString(staging)).entryList(QDir::Files | QDir::Hidden);
    }
    // A whole run in this process; what it handed to the package tool.
    updateinstall::Outcome runHere(QList<QByteArray> *installed = nullptr, int turnWait = 0) {
        updateinstall::Steps steps = updateinstall::systemSteps();
        steps.installedVersion = [] { return std::string(); };
        // 0 means that the run does not wait for another one: it either gets its turn at once or
        // fails.
        steps.turnWaitSeconds = turnWait;
        steps.install = [installed](const std::string &path, std::string &) {
            QFile f(QString::fromStdString(path));
            if (installed)
                *installed << (f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
            return 0;
        };
        return updateinstall::installVerified(request, key, staging, steps);
    }

    KeyPair keys;
    QTemporaryDir dir;
    const QByteArray deb = makeDeb("tovi", "2.0.0");
    updateinstall::Request request;
    std::string key;
    std::string staging;
};

} // namespace

TEST_F(InstallerRunsTest, AKilledRunsCopyIsGoneAtOnceOrWithTheNextRun) {
    struct Case {
        const char *name;
        int sig;
        bool handlers;
        // Files left in the staging folder once the process is gone: 0 where a handler could
        // remove the copy, 1 where none ran, because SIGKILL cannot be caught or because the
        // handlers were not installed.
        int leftBehind;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, true, 0},
        {"SIGHUP (its terminal or session went)", SIGHUP, true, 0},
        {"SIGINT", SIGINT, true, 0},
        {"SIGKILL", SIGKILL, true, 1},
        {"SIGTERM before the handlers", SIGTERM, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StoppedRun run;
        ASSERT_TRUE(run.start(request, key, staging, c.handlers));
        ASSERT_EQ(stagedFiles().size(), 1) << "the copy is staged while the run checks it";
        run.end(c.sig);
        EXPECT_EQ(stagedFiles().size(), c.leftBehind);

        QList<QByteArray> installed;
        // Called with no waiting time, so it also shows that a killed run does not keep its turn:
        // a lock that outlived its process would make this fail at once. Whatever the killed run
        // left in the folder must be gone afterwards too.
        const updateinstall::Outcome next = runHere(&installed);
        EXPECT_EQ(next.exitCode, 0) << next.message;
        EXPECT_EQ(installed, QList<QByteArray>{deb});
        EXPECT_TRUE(stagedFiles().isEmpty()) << stagedFiles().join(' ').toStdString();
    }
}

TEST_F(InstallerRunsTest, RunsTakeTurnsAndARunThatWaitsTooLongSaysSo) {
    StoppedRun first;
    ASSERT_TRUE(first.start(request, key, staging, true));
    const updateinstall::Outcome busy = runHere(nullptr, 0);
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_EQ(busy.message, "Another update is being installed. Try again when it has finished.");
    EXPECT_EQ(stagedFiles().size(), 1) << "the copy of the run in progress stays";

    // A run that waits goes on once the first one has ended.
    std::optional<updateinstall::Outcome> second;
    QList<QByteArray> installed;
    // The thread may reach the staging folder before or after the first run ends; both orders have
    // to succeed, and 60 is only the upper bound for the wait.
    std::thread waiting([&] { second = runHere(&installed, 60); });
    first.end(SIGTERM);
    // Joined before anything is asserted: `second` is written by that thread, and leaving the test
    // with a thread still joinable would end the whole program.
    waiting.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->exitCode, 0) << second->message;
    EXPECT_EQ(installed, QList<QByteArray>{deb});
    EXPECT_TRUE(stagedFiles().isEmpty());
}

TEST_F(InstallerRunsTest, ThePackageToolWaitsForItsLockAndAHeldLockIsSaid) {
    const std::vector<std::string> argv = updateinstall::installArgv("/x/p.deb");
    const auto option = std::find(argv.begin(), argv.end(), "DPkg::Lock::Timeout=300");
    ASSERT_NE(option, argv.end());
    // apt-get reads the setting as the value of the -o directly before it, and both have to come
    // before the command.
    EXPECT_EQ(*(option - 1), "-o");
    EXPECT_LT(option, std::find(argv.begin(), argv.end(), "install"));

    const std::string lock = dir.filePath("lock-frontend").toStdString();
    writeFile(QString::fromStdString(lock), {});
    EXPECT_EQ(updateinstall::lockHolder(lock), 0);
    // With the lock free, exit code 100 is reported as a plain failure. The same code further down
    // gives the busy message, so the lock's state and not the code makes the difference.
    EXPECT_EQ(updateinstall::installFailure(100, {lock}), "The package tool failed (exit code 100).");

    // Another process holds the lock as dpkg does.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Another process is needed because fcntl record locks belong to a process and never conflict
    // with its own, so a lock taken here would not be seen as held.
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = open(lock.c_str(), O_RDWR);
        // l_start and l_len stay 0, which means from the start to the end of the file however long
        // it is, so the empty file can be locked too.
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        // If the lock cannot be taken, the child ends without writing; the read below then returns
        // 0 and fails the test instead of hanging.
        if (fd < 0 || fcntl(fd, F_SETLK, &l) != 0)
            _exit(2);
        (void)!write(ready[1], "l", 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(updateinstall::lockHolder(lock), long(holder));
    // The first path does not exist and must be passed over, so that the held lock behind it is
    // still found.
    const std::string message = updateinstall::installFailure(100, {dir.filePath("none").toStdString(), lock});
    // rfind with position 0 can match only at the very start, so this asks whether the message
    // begins with the text. What stands in the brackets is not fixed, hence the separate search
    // for the rest.
    EXPECT_EQ(message.rfind("The package tool is busy: process " + std::to_string(holder) + " (", 0), 0u) << message;
    EXPECT_NE(message.find("still holds its lock after 300 seconds. Try again when it has finished."), std::string::npos)
        << message;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // The kernel drops record locks when their process ends, so after waitpid the file is still
    // there but free.
    EXPECT_EQ(updateinstall::lockHolder(lock), 0);
}
