// How long another user's request waits while one user's configuration is
// at the daemon's bound (1,024 peers, 10,000 AllowedIPs, 1,024 Address): a
// real tovi-tunneld in namespace B and a wireguard-go peer in namespace A;
// uid 65533 sends `hello` every 5 ms while, in turn,
//   (a) `nobody` saves such a configuration (On-Demand off, so no permission
//       is asked) back to back, each save new to the daemon, and
//   (b) root starts such a tunnel, updates it live to 10,000 other routes
//       (new ones each time) and stops it, again and again.
// Each round times the hellos for a stretch while the load runs and for a
// stretch while its client is stopped (SIGSTOP), in turns, so the second
// shows what the machine alone costs a hello.
// Goal: the p99 of those hellos while each load runs under 100 ms; the
// slowest is printed beside the slowest while it is stopped.
// Needs root; prints why and exits 0 otherwise. Its directory is on /dev/shm.
// Run: sudo build/bench/bench_tunneld_route_fairness [--rounds N] [--check]
#include "../tests/tunneld_e2e/NetLab.h"
#include "../tests/tunneld_e2e/RawClient.h"
#include "Compare.h"
#include "HelloSamples.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

constexpr int kRoutes = 10000;       // the daemon's bounds: AllowedIPs entries,
constexpr int kPeers = 1024;         // peers
constexpr int kAddresses = 1024;     // and Address entries
constexpr double kStretchSeconds = 4; // of each half of a round
constexpr uid_t kHelloUid = 65533;    // another uid than the saver's
constexpr uid_t kSaverUid = 65534;    // nobody

// A peer of the bound's configuration besides the real one: a key of its
// own and no endpoint, so that nothing is ever sent to it.
QString standInKey(int peer) {
    QByteArray key(32, '\0');
    key[0] = char(0x7f);
    key[1] = char(peer >> 8);
    key[2] = char(peer & 0xff);
    return QString::fromLatin1(key.toBase64());
}

// The bound's configuration: the real peer's route and `second`'s routes
// (10.<second>.x.y/32) spread over 1,024 peers, and 1,024 addresses, the
// first the one the real peer accepts.
QString boundText(const QString &privateKey, const NetLab::Peer &peer, int second) {
    QList<QStringList> routes(kPeers);
    routes[0] << peer.tunnelAddress + QStringLiteral("/32");
    for (int i = 0, n = 1; n < kRoutes; ++i, ++n)
        routes[n % kPeers] << QStringLiteral("10.%1.%2.%3/32").arg(second).arg(i / 256).arg(i % 256);
    QStringList addresses{peer.clientAddress + QStringLiteral("/32")};
    for (int i = 1; addresses.size() < kAddresses; ++i)
        addresses << QStringLiteral("172.29.%1.%2/32").arg(i / 256).arg(i % 256);
    QString text = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2\n").arg(privateKey, addresses.join(", "));
    text += QStringLiteral("[Peer]\nPublicKey = %1\nAllowedIPs = %2\nEndpoint = 198.18.0.1:%3\n")
                .arg(peer.keys.publicKey, routes[0].join(", "))
                .arg(peer.port);
    for (int p = 1; p < kPeers; ++p)
        text += QStringLiteral("[Peer]\nPublicKey = %1\nAllowedIPs = %2\n").arg(standInKey(p), routes[p].join(", "));
    return text;
}

void tell(int out) {
    const char done = 1;
    if (::write(out, &done, 1) != 1)
        ::_exit(0);
}

// root's side: start, live update, stop, for ever; each finished step is
// counted on `out` (a cycle at the bound takes seconds). Each update is new
// to the daemon, as a real one is (`updates` of them in turn).
[[noreturn]] void churnForever(const QString &socket, const QString &id, const QStringList &updates, int out) {
    RawClient c(socket);
    const int timeout = int(kManyRoutesTimeout * 1000);
    for (int n = 0;; ++n) {
        QCborMap update;
        update.insert(QStringLiteral("config"), id);
        update.insert(QStringLiteral("data"), QByteArray("\x03") + updates[n % updates.size()].toUtf8());
        if (!c.callOn(QStringLiteral("start"), id).value("ok").toBool() || !c.waitEvent(id, VpnStatus::connected, timeout))
            ::_exit(1);
        tell(out);
        if (!c.call(QStringLiteral("message"), update, timeout).value("reply").toByteArray().startsWith('\x01'))
            ::_exit(2);
        tell(out);
        c.callOn(QStringLiteral("stop"), id);
        if (!c.waitEvent(id, VpnStatus::disconnected, timeout))
            ::_exit(3);
        tell(out);
    }
}

// nobody's side: saves `texts` in turn, back to back, as one configuration;
// each answered save is counted on `out`.
[[noreturn]] void saveForever(const QString &socket, const QStringList &texts, int out) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kSaverUid) != 0 || ::setuid(kSaverUid) != 0)
        ::_exit(100);
    RawClient c(socket);
    QString id;
    for (int n = 0;; ++n) {
        TunnelConfiguration record = wireGuardRecord(texts[n % texts.size()], QStringLiteral("NOBODY"));
        record.id = id;
        const QCborMap reply = c.save(record);
        if (!reply.value("ok").toBool())
            ::_exit(4);
        id = reply.value("config").toMap().value("id").toString();
        tell(out);
    }
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const bench::Options opt = bench::parseOptions(argc, argv, 5);
    const QString skip = NetLab::skipReason();
    if (!skip.isEmpty()) {
        std::printf("bench_tunneld_route_fairness skipped: %s\n", qPrintable(skip));
        return 0;
    }
    const QByteArray env = qgetenv("TOVI_TUNNELD");
    const QString binary = env.isEmpty() ? QCoreApplication::applicationDirPath() + "/../tunneld/tovi-tunneld"
                                         : QString::fromLocal8Bit(env);
    NetLab lab;
    // The daemon's folders on tmpfs, as /run is: nothing it writes waits for
    // a disk (its records of routes are not synced wherever they are).
    QTemporaryDir dir(QStringLiteral("/dev/shm/tovi-bench-XXXXXX"));
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    QString why;
    if (!lab.setUp(&why)) {
        std::printf("lab: %s\n", qPrintable(why));
        return 1;
    }
    const KeyPair client = genKeyPair();
    const NetLab::Peer peer = lab.addPeer(0, client.publicKey, &why);
    if (!why.isEmpty()) {
        std::printf("peer: %s\n", qPrintable(why));
        return 1;
    }
    QProcess *daemon = lab.startDaemon(binary, dir.path());
    if (!waitUntil([&] { return RawClient(lab.socketPath).call(QStringLiteral("hello"), {}, 1000).value("ok").toBool(); },
                   kStateTimeout)) {
        std::printf("tovi-tunneld did not start\n");
        return 1;
    }

    const QString id = RawClient(lab.socketPath)
                           .save(wireGuardRecord(boundText(client.privateKey, peer, 200), QStringLiteral("P1")))
                           .value("config")
                           .toMap()
                           .value("id")
                           .toString();
    if (id.isEmpty()) {
        std::printf("the configuration was not saved\n");
        return 1;
    }

    int helloPipe[2];
    if (::pipe2(helloPipe, O_CLOEXEC) != 0)
        return 1;
    const pid_t hello = ::fork();
    if (hello == 0) {
        ::close(helloPipe[0]);
        bench::helloForever(lab.socketPath, helloPipe[1], kHelloUid);
    }
    ::close(helloPipe[1]);
    ::fcntl(helloPipe[0], F_SETFL, O_NONBLOCK);

    // The two loads, each stopped until its turn.
    struct Load {
        const char *name = nullptr;
        pid_t pid = -1;
        int done = -1; // its finished saves or steps, a byte each
        int count = 0;
        std::vector<double> working, paused;
        double slowestWorking = 0, slowestPaused = 0;
    };
    Load loads[2];
    loads[0].name = "nobody saves the bound's configuration";
    loads[1].name = "root starts, updates and stops it";
    for (int l = 0; l < 2; ++l) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return 1;
        loads[l].pid = ::fork();
        if (loads[l].pid == 0) {
            ::close(fds[0]);
            QStringList texts;
            // New to the daemon each time: more texts than it keeps weighed.
            for (int second = 201; second < 250; ++second)
                texts << boundText(client.privateKey, peer, second);
            if (l == 0)
                saveForever(lab.socketPath, texts, fds[1]);
            churnForever(lab.socketPath, id, texts, fds[1]);
        }
        ::close(fds[1]);
        loads[l].done = fds[0];
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ::kill(loads[l].pid, SIGSTOP);
    }

    QList<bench::HelloSample> samples;
    auto collect = [&] {
        bench::HelloSample s;
        while (::read(helloPipe[0], &s, sizeof s) == ssize_t(sizeof s))
            samples << s;
        for (Load &load : loads) {
            char c = 0;
            while (::read(load.done, &c, 1) == 1)
                ++load.count;
        }
    };
    bool measured = true;
    for (int round = 0; round < opt.rounds && measured; ++round) {
        for (Load &load : loads) {
            // In turns, so that a machine that gets busier moves both alike.
            for (int half = 0; half < 2 && measured; ++half) {
                const bool busy = (round + half) % 2 == 0;
                ::kill(load.pid, busy ? SIGCONT : SIGSTOP);
                const double from = bench::wallSeconds();
                while (bench::wallSeconds() - from < kStretchSeconds) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                    ::usleep(50000);
                    collect();
                }
                const double to = bench::wallSeconds();
                // The hellos sent meanwhile may still be on their way back.
                waitUntil([&] { collect(); return !samples.isEmpty() && samples.last().at > to; }, kStateTimeout);
                std::vector<double> &into = busy ? load.working : load.paused;
                int count = 0;
                double worst = 0;
                for (const bench::HelloSample &s : std::as_const(samples))
                    if (s.at >= from && s.at <= to) {
                        into.push_back(s.seconds);
                        worst = std::max(worst, s.seconds);
                        ++count;
                    }
                (busy ? load.slowestWorking : load.slowestPaused) =
                    std::max(busy ? load.slowestWorking : load.slowestPaused, worst);
                std::printf("round %d, %s: %d hellos, slowest %.1f ms\n", round + 1,
                            busy ? load.name : "while it is stopped", count, worst * 1e3);
                int status = 0;
                const bool helloEnded = ::waitpid(hello, &status, WNOHANG) != 0;
                const bool loadEnded =
                    !helloEnded && ::waitpid(load.pid, &status, WNOHANG | WUNTRACED) > 0 && !WIFSTOPPED(status);
                if (count == 0 || helloEnded || loadEnded) {
                    std::printf("a side of the benchmark ended (exit %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
                    measured = false;
                }
            }
            ::kill(load.pid, SIGSTOP);
        }
    }
    for (Load &load : loads) {
        ::kill(load.pid, SIGCONT);
        ::kill(load.pid, SIGKILL);
        ::waitpid(load.pid, nullptr, 0);
    }
    ::kill(hello, SIGKILL);
    ::waitpid(hello, nullptr, 0);
    collect();
    daemon->terminate();
    daemon->waitForFinished(int(kManyRoutesTimeout * 1000));

    auto report = [](const char *what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("  uid %u's hello %s: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu requests)\n", unsigned(kHelloUid),
                    what, bench::quantile(v, 0.5) * 1e3, bench::quantile(v, 0.99) * 1e3,
                    v.empty() ? 0.0 : v.back() * 1e3, v.size());
        return v.empty() ? -1.0 : bench::quantile(v, 0.99);
    };
    bench::Goals goals(opt);
    std::printf("\nnobody's saves: %d; root's steps (a start until connected, a live update, a stop until "
                "disconnected): %d\n",
                loads[0].count, loads[1].count);
    for (const Load &load : loads) {
        std::printf("%s:\n", load.name);
        const double p99 = report("while it runs", load.working);
        report("while it is stopped (the machine alone)", load.paused);
        std::printf("  slowest hello while it runs %.1f ms, while it is stopped %.1f ms\n", load.slowestWorking * 1e3,
                    load.slowestPaused * 1e3);
        goals.atMost(QStringLiteral("p99 of uid %1's hello while %2 (ms)").arg(kHelloUid).arg(QLatin1String(load.name))
                         .toStdString()
                         .c_str(),
                     p99 * 1e3, 100.0, measured && !load.working.empty() && load.count > 0);
    }
    return goals.exitCode();
}
