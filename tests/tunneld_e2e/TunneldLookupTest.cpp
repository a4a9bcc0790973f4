// Endpoint names of live updates, end to end: one user's names that no
// server answers never hold up another user's, and an update naming too
// many hosts is refused before any is looked up. The daemon resolves
// through a DNS server of the lab's only: it runs in a mount namespace of
// its own whose /etc/resolv.conf names that server. Needs root.
#include "LabTest.h"
#include "RawClient.h"
#include "dnslab/DnsLab.h"

#include <QRandomGenerator>
#include <cstdio>
#include <ctime>
#include <sys/wait.h>
#include <gtest/gtest.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

// The lab's DNS server, in namespace A, and what it knows.
const QString kServer = QStringLiteral("198.18.0.1");
const QString kAnswered = QStringLiteral("a.lab.test"); // answered at once, with kServer (the peers' address)
const QString kNeverAnswered = QStringLiteral(".never.lab.test");

qint64 monotonicUs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Root (A) and nobody (B, in the manager group `nogroup`), each with a
// split tunnel up: A's to peer 0 (interface 0), B's to peer 1 (interface 1).
class EndpointLookupTest : public LabTest {
protected:
    void SetUp() override {
        setUpLab("nameserver 127.0.0.53\n");
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char *t : {"unshare", "mount", "sh"})
            if (tool(QString::fromLatin1(t)).isEmpty())
                GTEST_SKIP() << "missing tool " << t;
        const QString labResolv = dir.path() + "/lab-resolv.conf";
        QFile f(labResolv);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("nameserver " + kServer.toLatin1() + "\n");
        f.close();
        const QStringList ownResolver{tool("unshare"), "--mount", "--propagation", "private", tool("sh"), "-c",
                                      "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", labResolv};
        const Cmd probe = lab.inB(ownResolver + QStringList{tool("sh"), "-c", "grep -q " + kServer + " /etc/resolv.conf"});
        if (!probe.ok())
            GTEST_SKIP() << "cannot give the daemon a resolv.conf of its own: " << probe.err.toStdString();
        lab.launchInB = QStringList{tool("ip"), "netns", "exec", lab.nsB} + ownResolver;
        dns = std::make_unique<DnsResponder>(lab, kServer, kAnswered, kServer, kNeverAnswered.mid(1));
        ASSERT_TRUE(dns->ready()) << "lab-dns-responder did not start";
        lab.startDaemon(QStringLiteral(TOVI_TUNNELD_BINARY), dir.path(),
                        {"--manager-group", "nogroup", "--bus-address", "unix:path=" + dir.path() + "/no-bus"});
        ASSERT_TRUE(QFileInfo::exists(lab.socketPath)) << "daemon did not start";
        QString why;
        p0 = lab.addPeer(0, client.publicKey, &why);
        p1 = lab.addPeer(1, client.publicKey, &why);
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();

        root = std::make_unique<RawClient>(lab.socketPath);
        ASSERT_TRUE(saveAndStart(*root, text(p0, "10.61.0.2/32", {}), "A"));
        const QString bText = text(p1, "10.62.0.2/32", {});
        ASSERT_EQ(runAs([&] {
                      RawClient c(lab.socketPath);
                      return saveAndStart(c, bText, "B") ? 0 : 1;
                  }),
                  0);
    }

    // One peer to `peer` (by `endpointHost`, or its address), then `extra`.
    QString text(const NetLab::Peer &peer, const QString &address, const QStringList &extra,
                 const QString &endpointHost = kServer) {
        QString out = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2\n\n[Peer]\nPublicKey = %3\nAllowedIPs = %4/32\n"
                                     "Endpoint = %5:%6\n")
                          .arg(client.privateKey, address, peer.keys.publicKey, peer.tunnelAddress, endpointHost)
                          .arg(peer.port);
        for (const QString &e : extra)
            out += e;
        return out;
    }
    // `n` more peers, each with an endpoint host of its own that no server answers.
    static QStringList unansweredPeers(int n) {
        QStringList out;
        for (int i = 0; i < n; ++i) {
            QByteArray key(32, '\0');
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(key.data()), 8);
            out << QStringLiteral("\n[Peer]\nPublicKey = %1\nAllowedIPs = 10.63.%2.%3/32\nEndpoint = n%4%5:51820\n")
                       .arg(QString::fromLatin1(key.toBase64()))
                       .arg(i / 250)
                       .arg(i % 250 + 1)
                       .arg(i)
                       .arg(kNeverAnswered);
        }
        return out;
    }
    static bool saveAndStart(RawClient &c, const QString &wg, const QString &profile) {
        const QString id = c.save(wireGuardRecord(wg, profile)).value("config").toMap().value("id").toString();
        return !id.isEmpty() && c.callOn("start", id).value("ok").toBool() && c.waitStatus(id, VpnStatus::connected);
    }
    static QByteArray update(RawClient &c, const QString &profile, const QString &wg) {
        QCborMap args;
        args.insert(QStringLiteral("config"), configIdOf(c, profile));
        args.insert(QStringLiteral("data"), QByteArray("\x03") + wg.toUtf8());
        return c.call("message", args, 30000).value("reply").toByteArray();
    }
    // The distinct names of the never answered hosts the server was asked.
    int unansweredAsked() {
        QSet<QString> names;
        for (const QString &q : dns->questions())
            if (q.endsWith(kNeverAnswered))
                names.insert(q);
        return int(names.size());
    }

    // A's live update naming kAnswered: taken, with how long until the server
    // was asked and until the reply came (ms).
    struct Timed {
        QByteArray reply;
        double askedAfterMs = -1;
        double repliedAfterMs = -1;
    };
    Timed updateOfA() {
        const qint64 sent = monotonicUs();
        Timed t;
        t.reply = update(*root, "A", text(p0, "10.61.0.2/32", {}, kAnswered));
        t.repliedAfterMs = double(monotonicUs() - sent) / 1000;
        for (const DnsResponder::Question &q : dns->timedQuestions())
            if (q.name == kAnswered && q.monotonicUs >= sent) {
                t.askedAfterMs = double(q.monotonicUs - sent) / 1000;
                break;
            }
        std::fprintf(stderr, "A's update: the server asked after %.1f ms, the reply after %.1f ms\n", t.askedAfterMs,
                     t.repliedAfterMs);
        return t;
    }

    std::unique_ptr<DnsResponder> dns;
    std::unique_ptr<RawClient> root;
    NetLab::Peer p0;
    NetLab::Peer p1;
};

} // namespace

TEST_F(EndpointLookupTest, NamesNoServerAnswersHoldUpNoOtherUsersLiveUpdate) {
    const QString socket = lab.socketPath;
    const QString flood = text(p1, "10.62.0.2/32", unansweredPeers(200));
    const pid_t b = startAs([&] {
        RawClient c(socket);
        const QByteArray r = update(c, "B", flood);
        return r.startsWith('\x00') && r.contains("could not be looked up in time") ? 0 : 1;
    });
    // B's look-ups are running: the server has been asked some of B's names.
    ASSERT_TRUE(test::waitUntil([&] { return unansweredAsked() >= 4; }, kStateTimeout)) << "B's look-ups never started";

    // A's look-up starts at once and its update is taken, long before B's
    // look-ups reach their 5 s bound (each look-up is the server's question:
    // the rest of an update is tool runs, which a loaded machine slows).
    const Timed during = updateOfA();
    EXPECT_TRUE(during.reply.startsWith('\x01')) << during.reply.toStdString();
    EXPECT_GE(during.askedAfterMs, 0) << "the server was never asked " << kAnswered.toStdString();
    EXPECT_LT(during.askedAfterMs, 1000);
    EXPECT_LT(during.repliedAfterMs, 2500);
    siginfo_t ended{};
    EXPECT_TRUE(::waitid(P_PID, id_t(b), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0)
        << "B's update ended before A's was checked beside it";

    // B's update is refused at its bound, and what it abandoned holds up
    // nobody afterwards either.
    EXPECT_EQ(waitChild(b), 0) << "B's update was not refused for its late look-ups";
    const Timed after = updateOfA();
    EXPECT_TRUE(after.reply.startsWith('\x01')) << after.reply.toStdString();
    EXPECT_GE(after.askedAfterMs, 0) << "the server was never asked " << kAnswered.toStdString();
    EXPECT_LT(after.askedAfterMs, 1000);
    EXPECT_LT(after.repliedAfterMs, 2500);

    EXPECT_EQ(lab.peerKeysInB(lab.daemonInterface(1)), QStringList{p1.keys.publicKey});
    EXPECT_EQ(lab.peerKeysInB(lab.daemonInterface(0)), QStringList{p0.keys.publicKey});
}

TEST_F(EndpointLookupTest, AnUpdateNamingTooManyHostsIsRefusedBeforeAnyLookUp) {
    const QString socket = lab.socketPath;
    const QString ifB = lab.daemonInterface(1);
    const QByteArray routes = lab.inB({"ip", "route", "show"}).out;
    const QString tooMany = text(p1, "10.62.0.2/32", unansweredPeers(257));
    const int step = runAs([&] {
        RawClient c(socket);
        const QByteArray r = update(c, "B", tooMany);
        if (!r.startsWith('\x00') || !r.contains("names 257 endpoint hosts; an update may name at most 256"))
            return 1;
        return 0;
    });
    EXPECT_EQ(step, 0) << "B's update was not refused for its names";
    EXPECT_EQ(unansweredAsked(), 0) << "a name was looked up";
    EXPECT_EQ(lab.peerKeysInB(ifB), QStringList{p1.keys.publicKey});
    EXPECT_EQ(lab.inB({"ip", "route", "show"}).out, routes);
    // The daemon still looks names up.
    EXPECT_TRUE(updateOfA().reply.startsWith('\x01'));
}
