// How long another user's request waits while one user works tunnels at the
// route bound: a real tovi-tunneld in namespace B and a wireguard-go peer in
// namespace A; root starts a tunnel of 10,000 routes, updates it live to
// 10,000 others (new ones each time) and stops it, again and again, while
// `nobody` sends `hello` every 5 ms. Each round times nobody's hellos for a
// stretch while root works and for a stretch while root's client is stopped
// (SIGSTOP), in turns, so the second shows what the machine alone costs a
// hello.
// Goal: nobody's slowest hello while root works under 100 ms.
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

constexpr int kRoutes = 10000;       // the daemon's bound on AllowedIPs entries
constexpr double kStretchSeconds = 4; // of each half of a round

// root's side: start, live update, stop, for ever; each finished cycle is
// counted on `out`. Each update is new to the daemon, as a real one is
// (`updates` of them in turn).
[[noreturn]] void churnForever(const QString &socket, const QString &id, const QStringList &updates, int out) {
    RawClient c(socket);
    const int timeout = int(kManyRoutesTimeout * 1000);
    for (int n = 0;; ++n) {
        QCborMap update;
        update.insert(QStringLiteral("config"), id);
        update.insert(QStringLiteral("data"), QByteArray("\x03") + updates[n % updates.size()].toUtf8());
        if (!c.callOn(QStringLiteral("start"), id).value("ok").toBool() || !c.waitEvent(id, VpnStatus::connected, timeout))
            ::_exit(1);
        if (!c.call(QStringLiteral("message"), update, timeout).value("reply").toByteArray().startsWith('\x01'))
            ::_exit(2);
        c.callOn(QStringLiteral("stop"), id);
        if (!c.waitEvent(id, VpnStatus::disconnected, timeout))
            ::_exit(3);
        const char done = 1;
        if (::write(out, &done, 1) != 1)
            ::_exit(0);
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
    // The daemon's runtime directory is on tmpfs, as /run is, so that its
    // journal is written without a sync, as it is when installed.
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

    auto text = [&](int second) {
        QStringList allowed{peer.tunnelAddress + QStringLiteral("/32")};
        for (int i = 0; allowed.size() < kRoutes; ++i)
            allowed << QStringLiteral("10.%1.%2.%3/32").arg(second).arg(i / 256).arg(i % 256);
        return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n[Peer]\nPublicKey = %3\n"
                              "AllowedIPs = %4\nEndpoint = 198.18.0.1:%5\n")
            .arg(client.privateKey, peer.clientAddress, peer.keys.publicKey, allowed.join(", "))
            .arg(peer.port);
    };
    const QString id = RawClient(lab.socketPath)
                           .save(wireGuardRecord(text(200), QStringLiteral("P1")))
                           .value("config")
                           .toMap()
                           .value("id")
                           .toString();
    if (id.isEmpty()) {
        std::printf("the configuration was not saved\n");
        return 1;
    }

    int helloPipe[2];
    int cyclePipe[2];
    if (::pipe2(helloPipe, O_CLOEXEC) != 0 || ::pipe2(cyclePipe, O_CLOEXEC) != 0)
        return 1;
    const pid_t hello = ::fork();
    if (hello == 0) {
        ::close(helloPipe[0]);
        bench::helloForever(lab.socketPath, helloPipe[1]);
    }
    ::close(helloPipe[1]);
    const pid_t churn = ::fork();
    if (churn == 0) {
        ::close(cyclePipe[0]);
        QStringList updates;
        for (int second = 201; second < 251; ++second)
            updates << text(second);
        churnForever(lab.socketPath, id, updates, cyclePipe[1]);
    }
    ::close(cyclePipe[1]);
    ::fcntl(helloPipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(cyclePipe[0], F_SETFL, O_NONBLOCK);
    ::kill(churn, SIGSTOP);

    QList<bench::HelloSample> samples;
    int cycles = 0;
    auto collect = [&] {
        bench::HelloSample s;
        while (::read(helloPipe[0], &s, sizeof s) == ssize_t(sizeof s))
            samples << s;
        char c = 0;
        while (::read(cyclePipe[0], &c, 1) == 1)
            ++cycles;
    };
    std::vector<double> working, paused;
    bool measured = true;
    for (int round = 0; round < opt.rounds && measured; ++round) {
        // In turns, so that a machine that gets busier moves both alike.
        for (int half = 0; half < 2 && measured; ++half) {
            const bool busy = (round + half) % 2 == 0;
            ::kill(churn, busy ? SIGCONT : SIGSTOP);
            const double from = bench::wallSeconds();
            while (bench::wallSeconds() - from < kStretchSeconds) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                ::usleep(50000);
                collect();
            }
            const double to = bench::wallSeconds();
            // The hellos sent meanwhile may still be on their way back.
            waitUntil([&] { collect(); return !samples.isEmpty() && samples.last().at > to; }, kStateTimeout);
            std::vector<double> &into = busy ? working : paused;
            int count = 0;
            double worst = 0;
            for (const bench::HelloSample &s : std::as_const(samples))
                if (s.at >= from && s.at <= to) {
                    into.push_back(s.seconds);
                    worst = std::max(worst, s.seconds);
                    ++count;
                }
            std::printf("round %d, %s: %d hellos, slowest %.1f ms\n", round + 1,
                        busy ? "while root works at the route bound" : "while root is stopped", count, worst * 1e3);
            int status = 0;
            const bool helloEnded = ::waitpid(hello, &status, WNOHANG) != 0;
            const bool churnEnded = !helloEnded && ::waitpid(churn, &status, WNOHANG | WUNTRACED) > 0 && !WIFSTOPPED(status);
            if (count == 0 || helloEnded || churnEnded) {
                std::printf("a side of the benchmark ended (exit %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
                measured = false;
            }
        }
    }
    ::kill(churn, SIGCONT);
    ::kill(churn, SIGKILL);
    ::kill(hello, SIGKILL);
    ::waitpid(churn, nullptr, 0);
    ::waitpid(hello, nullptr, 0);
    collect();
    daemon->terminate();
    daemon->waitForFinished(int(kManyRoutesTimeout * 1000));

    auto report = [](const char *what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("nobody's hello %s: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu requests)\n", what,
                    bench::quantile(v, 0.5) * 1e3, bench::quantile(v, 0.99) * 1e3, v.empty() ? 0.0 : v.back() * 1e3,
                    v.size());
    };
    std::printf("\nroot's cycles of start, live update and stop at %d routes: %d\n", kRoutes, cycles);
    report("while root works at the route bound", working);
    report("while root is stopped (the machine alone)", paused);
    const double slowest = working.empty() ? -1 : *std::max_element(working.begin(), working.end());
    bench::Goals goals(opt);
    goals.atMost("nobody's slowest hello while root works at the route bound (ms)", slowest * 1e3, 100.0,
                 measured && !working.empty() && cycles > 0);
    return goals.exitCode();
}
