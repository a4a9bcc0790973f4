// How long a tunnel of 255 routes takes to end, and how long another user
// waits meanwhile: a real tovi-tunneld in namespace B and a wireguard-go peer
// in namespace A; root's tunnel routes 255 networks through it. Each round
// ends it three ways: a stop, a stop whose helper does not answer (SIGSTOP:
// killed after the grace), and a kill -9 of the daemon followed by its restart
// (recovery, until it answers). `nobody` sends `hello` every 5 ms all along.
// Goals: the stop and the recovery under 2 s each (medians); nobody's slowest
// hello during the stops under 50 ms.
// Needs root; prints why and exits 0 otherwise.
// Run: sudo build/bench/bench_tunneld_teardown [--rounds N] [--check]
#include "../tests/tunneld_e2e/NetLab.h"
#include "../tests/tunneld_e2e/RawClient.h"
#include "Compare.h"
#include "HelloSamples.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>

using namespace tovi;
using namespace tovi::netlab;

namespace {

// Starts one daemon, saves one configuration and forks a hello sender, then brings the same tunnel
// up again before each of the three endings and times the ending alone. The parent drives the
// tunnel as root, while the child writes its samples into a pipe that the parent drains into one
// growing list. Windows and samples are matched by time, so both processes must stamp from the
// same clock. A step that fails clears `measured`, which ends both loops but still lets the child
// be killed and the results be printed.
constexpr int kRoutes = 255;

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const bench::Options opt = bench::parseOptions(argc, argv, 3);
    const QString skip = NetLab::skipReason();
    if (!skip.isEmpty()) {
        std::printf("bench_tunneld_teardown skipped: %s\n", qPrintable(skip));
        return 0;
    }
    const QByteArray env = qgetenv("TOVI_TUNNELD");
    const QString binary = env.isEmpty() ? QCoreApplication::applicationDirPath() + "/../tunneld/tovi-tunneld"
                                         : QString::fromLocal8Bit(env);
    NetLab lab;
    // QTemporaryDir makes its folder for the owner alone; mode 0755 lets other users pass through
    // it too.
    QTemporaryDir dir;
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
    // Connects anew on each call, so one check serves both the first start and the restart, where
    // an older connection would be dead. A reply without `ok` reads as false.
    auto answers = [&] { return RawClient(lab.socketPath).call(QStringLiteral("hello"), {}, 1000).value("ok").toBool(); };
    if (!waitUntil(answers, kStateTimeout)) {
        std::printf("tovi-tunneld did not start\n");
        return 1;
    }

    QStringList allowed{peer.tunnelAddress + QStringLiteral("/32")};
    for (int i = 0; allowed.size() < kRoutes; ++i)
        allowed << QStringLiteral("10.200.%1.0/24").arg(i);
    const QString text = QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n[Peer]\nPublicKey = %3\n"
                                        "AllowedIPs = %4\nEndpoint = 198.18.0.1:%5\n")
                             .arg(client.privateKey, peer.clientAddress, peer.keys.publicKey, allowed.join(", "))
                             .arg(peer.port);
    // Held by pointer because the third way drops this client with its daemon and the next round
    // makes another.
    auto root = std::make_unique<RawClient>(lab.socketPath);
    const QString id = root->save(wireGuardRecord(text, QStringLiteral("P1"))).value("config").toMap().value("id").toString();
    if (id.isEmpty()) {
        std::printf("the configuration was not saved\n");
        return 1;
    }

    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the daemons that later rounds launch from this
    // process.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return 1;
    // The child has to stay inside helloForever: after that call nothing would keep it from
    // running the rounds below as well.
    const pid_t hello = ::fork();
    if (hello == 0) {
        ::close(pipeFds[0]);
        bench::helloForever(lab.socketPath, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    QList<bench::HelloSample> samples;
    // Reads until it gets anything but a whole sample. The read end is non-blocking, so an empty
    // pipe gives -1 and ends the loop instead of stalling the round.
    auto collect = [&] {
        bench::HelloSample s;
        while (::read(pipeFds[0], &s, sizeof s) == ssize_t(sizeof s))
            samples << s;
    };
    // The slowest of nobody's hellos sent in [from, to], in seconds; -1 when none.
    auto slowest = [&](double from, double to, int *count) {
        collect();
        double worst = -1;
        *count = 0;
        for (const bench::HelloSample &s : std::as_const(samples))
            if (s.at >= from && s.at <= to) {
                worst = std::max(worst, s.seconds);
                ++*count;
            }
        return worst;
    };

    std::vector<double> stops, killedStops, recoveries;
    double worstHello = -1;
    bool measured = true;
    for (int round = 0; round < opt.rounds && measured; ++round) {
        for (int way = 0; way < 3 && measured; ++way) {
            // The id saved at the beginning is used again after a restart, so the configuration
            // must outlive the killed daemon in the folder that every daemon run is given.
            if (!root || !root->isConnected())
                root = std::make_unique<RawClient>(lab.socketPath);
            if (!root->callOn(QStringLiteral("start"), id).value("ok").toBool() ||
                !root->waitEvent(id, VpnStatus::connected, int(kStateTimeout * 1000))) {
                std::printf("round %d: the tunnel did not come up\n", round + 1);
                measured = false;
                break;
            }
            // Taken once the tunnel is up, so bringing it up does not count.
            const double from = bench::wallSeconds();
            if (way < 2) {
                // A process halted by SIGSTOP runs no signal handler and only SIGKILL ends it, so
                // the grace period is part of this time. It goes to `killedStops`, which is
                // printed but held to no goal.
                if (way == 1)
                    ::kill(NetLab::wireguardGoPid(lab.daemonInterface(0)), SIGSTOP);
                root->callOn(QStringLiteral("stop"), id);
                if (!root->waitEvent(id, VpnStatus::disconnected, int(kStateTimeout * 1000))) {
                    std::printf("round %d: the stop did not end\n", round + 1);
                    measured = false;
                    break;
                }
                // Fixed before the wait for late hellos, which must not lengthen the measured
                // stop. A sample stamped after `to` shows that the sender has moved past the
                // window.
                const double to = bench::wallSeconds();
                (way == 0 ? stops : killedStops).push_back(to - from);
                // The hellos sent meanwhile may still be on their way back.
                waitUntil([&] { collect(); return !samples.isEmpty() && samples.last().at > to; }, kStateTimeout);
                int count = 0;
                const double worst = slowest(from, to, &count);
                // With no hello in the window `worst` is -1, so the maximum keeps the earlier
                // value and the line below prints 0 answered, slowest -1000.0 ms.
                worstHello = std::max(worstHello, worst);
                std::printf("round %d, %s: %.0f ms; nobody's hello: %d answered, slowest %.1f ms\n", round + 1,
                            way == 0 ? "stop" : "stop, helper killed after the grace", (to - from) * 1e3, count, worst * 1e3);
            } else {
                ::kill(daemon->processId(), SIGKILL);
                daemon->waitForFinished(5000);
                root.reset();
                // SIGKILL leaves the socket file behind. With it gone, `answers` can succeed only
                // through a socket the new daemon has made.
                QFile::remove(lab.socketPath);
                // The clock starts after the old process is reaped and its socket removed, so the
                // time covers the launch, the recovery and the first answered hello.
                const double killed = bench::wallSeconds();
                daemon = lab.startDaemon(binary, dir.path());
                const bool up = waitUntil(answers, kStateTimeout);
                const double recovered = bench::wallSeconds() - killed;
                if (!up) {
                    std::printf("round %d: the daemon did not come back\n", round + 1);
                    measured = false;
                    break;
                }
                recoveries.push_back(recovered);
                std::printf("round %d, kill -9 and restart: answers after %.0f ms\n", round + 1, recovered * 1e3);
            }
        }
    }
    ::kill(hello, SIGKILL);
    ::waitpid(hello, nullptr, 0);

    std::printf("\n");
    const bench::Stats stop = bench::statsOf(stops);
    const bench::Stats killedStop = bench::statsOf(killedStops);
    const bench::Stats recovery = bench::statsOf(recoveries);
    bench::printStats("stop, 255 routes", stop, bench::kMs);
    bench::printStats("stop with a helper that does not answer (grace 2 s)", killedStop, bench::kMs);
    bench::printStats("kill -9, restart until it answers", recovery, bench::kMs);
    bench::Goals goals(opt);
    // The last argument tells whether there is a value to judge: it is false after a failed round
    // and when no round ran.
    goals.atMost("stop with 255 routes, median (s)", stop.median, 2.0, measured && !stops.empty());
    goals.atMost("crash recovery with 255 routes, median (s)", recovery.median, 2.0, measured && !recoveries.empty());
    // Kept in seconds until here: 0.012 becomes 12 ms against the limit of 50. Both kinds of stop
    // count, recoveries do not. A value still at -1 means that no hello fell into a stop.
    goals.atMost("another user's slowest hello during the stops (ms)", worstHello * 1e3, 50.0, measured && worstHello >= 0);
    return goals.exitCode();
}
