// WireGuard through tovi-tunneld against the same backend brought up by hand
// with ip/wg, in the same two network namespaces: time from start() to
// connected, and TCP throughput through the tunnel, the two sides taking turns.
// Goal: start within 1.10x of by hand; throughput is printed for comparison.
// Needs root; prints why and exits 0 otherwise.
// Run: build/bench/bench_tunnel_wireguard [--rounds N] [--check]
#include "../tests/tunneld_e2e/NetLab.h"
#include "Compare.h"

#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/SystemLog.h"
#include "platform/vpn/DaemonVpnPreferences.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <csignal>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <thread>

using namespace tovi;
using namespace tovi::netlab;

namespace {

// Bounds only the writing; the time pump() divides by also covers draining what is still buffered,
// so it comes out slightly longer.
constexpr double kPumpSeconds = 3;
constexpr int kPumpPort = 5201;
constexpr int kStartRounds = 15;
// Used as a share of kStartRounds, so a changed round count scales both comparisons: 15 rounds
// give 15 * 5 / 15 = 5 pumps, 6 give 2, and 2 would give 0, which main raises to 1.
constexpr int kThroughputRounds = 5;

// Members are destroyed in reverse order, so on an early return from main the manager goes before
// the preferences it was built from, and both go before the net.
struct Lab {
    NetLab net;
    QTemporaryDir dir;
    // The daemon's runtime folder on tmpfs, as /run is on a desktop.
    QTemporaryDir runtime{QStringLiteral("/dev/shm/tovi-bench-XXXXXX")};
    KeyPair client;
    NetLab::Peer peer;
    std::unique_ptr<DaemonVpnPreferences> prefs;
    std::shared_ptr<TunnelProviderManager> manager;
};
// The measured functions are handed to bench::compare without arguments and reach the lab through
// this pointer, so main sets it before anything else here runs.
Lab *lab = nullptr;

// Needs the client keys and the peer to be filled in already. The first arg() call replaces %1 to
// %4 in one pass and leaves %5 for the port; base64 keys hold no percent sign that the second call
// could mistake for a placeholder.
QString clientConfig() {
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n\n[Peer]\nPublicKey = %3\nAllowedIPs = %4/32\n"
                          "Endpoint = 198.18.0.1:%5\n")
        .arg(lab->client.privateKey, lab->peer.clientAddress, lab->peer.keys.publicKey, lab->peer.tunnelAddress)
        .arg(lab->peer.port);
}

// Moves only the calling thread, and nothing here moves it back, so call it from a thread made for
// the purpose and never from the main one.
bool enterNetns(const QString &name) {
    const int fd = ::open(QByteArray("/var/run/netns/" + name.toLatin1()).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Once setns has succeeded the thread itself holds the namespace, so the descriptor can be
    // closed either way.
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

// Sends over TCP from namespace B to the peer's tunnel address in namespace A
// for kPumpSeconds; returns bytes per second received (0 on failure).
double pump() {
    std::atomic<bool> listening{false};
    std::atomic<qint64> received{0};
    const QString nsA = lab->net.nsA, nsB = lab->net.nsB;
    const QByteArray dst = lab->peer.tunnelAddress.toLatin1();
    const QByteArray src = lab->peer.clientAddress.toLatin1();
    std::thread receiver([&] {
        if (!enterNetns(nsA))
            return;
        const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPumpPort);
        ::inet_pton(AF_INET, dst.constData(), &a.sin_addr);
        if (::bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0) {
            ::close(ls);
            // Set on failure too, or the spinning wait below would never end. The sender's connect
            // then finds no listener, sent stays 0 and pump() returns 0.
            listening = true;
            return;
        }
        listening = true;
        const int s = ::accept(ls, nullptr, nullptr);
        std::vector<char> buf(1 << 16);
        ssize_t n;
        // A failed accept skips the loop; otherwise it runs until read returns 0, which is the
        // sender's shutdown arriving after its last byte.
        while (s >= 0 && (n = ::read(s, buf.data(), buf.size())) > 0)
            received += n;
        if (s >= 0)
            ::close(s);
        ::close(ls);
    });
    // The sender must not start before listen() has succeeded, or its connect could be refused.
    while (!listening)
        std::this_thread::yield();
    // Plain variables are enough here: only the sender thread writes them, and they are read after
    // it has been joined.
    double secs = 0;
    qint64 sent = 0;
    std::thread sender([&] {
        if (!enterNetns(nsB))
            return;
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Binds the source to the client's tunnel address; the port stays 0, so the kernel picks a
        // free one for each run.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, src.constData(), &local.sin_addr);
        ::bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPumpPort);
        ::inet_pton(AF_INET, dst.constData(), &a.sin_addr);
        if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(s);
            return;
        }
        std::vector<char> buf(1 << 16, 'x');
        // Taken after connect, so the TCP handshake is not part of the measured time.
        const auto t0 = std::chrono::steady_clock::now();
        const auto until = t0 + std::chrono::duration<double>(kPumpSeconds);
        while (std::chrono::steady_clock::now() < until) {
            const ssize_t n = ::write(s, buf.data(), buf.size());
            if (n <= 0)
                break;
            // A write may take less than the whole buffer, so the accepted count is added, not the
            // buffer size.
            sent += n;
        }
        ::shutdown(s, SHUT_WR);
        char c;
        // The receiver never writes, so this read blocks until it has drained everything and
        // closed. Without it, bytes still in socket buffers would count as delivered: 300 MB
        // written in 3 s but drained after 3.1 s is 96.8 MB/s, not 100.
        while (::read(s, &c, 1) > 0) {
        }
        ::close(s);
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
    sender.join();
    receiver.join();
    // One missing byte makes the run a failure, so a connection that broke midway is not reported
    // as a slow one.
    return sent > 0 && received == sent && secs > 0 ? double(sent) / secs : 0;
}

// Wakes on the status change itself: a polling wait would add its sleep to
// this side only, while the side by hand runs its steps back to back.
bool waitStatus(VpnStatus s) {
    VpnConnection *c = lab->manager->connection();
    // Checked before connecting to the signal, because a change that has already happened would
    // not be signalled again.
    if (c->status() == s)
        return true;
    QEventLoop loop;
    // The loop is the context object, so this connection and the timer's end with it and cannot
    // reach a dead loop. Statuses passed on the way are ignored.
    QObject::connect(c, &VpnConnection::statusChanged, &loop, [&] {
        if (c->status() == s)
            loop.quit();
    });
    QTimer::singleShot(20'000, &loop, &QEventLoop::quit);
    loop.exec();
    // The loop also ends on the 20 s timeout, so the status is read again to tell the two apart.
    return c->status() == s;
}

// ---- through the daemon

bool daemonUp() {
    // Not through await(): its polling would add a sleep to this side.
    bool answered = false;
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame. Both
    // starter and answered must therefore outlive the coroutine, which is why the function waits
    // for the answer before returning.
    auto starter = [&answered]() -> QCoro::Task<void> {
        try {
            co_await lab->manager->connection()->start();
        } catch (...) {
        }
        answered = true;
    };
    // Runs at once up to the first suspension; the rest proceeds while waitStatus spins the event
    // loop. An exception is swallowed and shows up as a status that never becomes connected.
    auto start = starter();
    const bool up = waitStatus(VpnStatus::connected);
    waitUntil([&] { return answered; }, 20);
    if (up)
        return true;
    std::printf("the tunnel through the daemon did not connect\n");
    return false;
}

// Waits for the disconnect because the tunnel made by hand uses the same client key, address and
// route, so the two must not overlap.
void daemonDown() {
    lab->manager->connection()->stop();
    waitStatus(VpnStatus::disconnected);
}

std::optional<double> daemonStart() {
    QElapsedTimer t;
    t.start();
    if (!daemonUp())
        return std::nullopt;
    // Read before daemonDown(), so that stopping is not counted; manualStart does the same.
    const double secs = t.nsecsElapsed() / 1e9;
    daemonDown();
    return secs;
}

std::optional<double> daemonThroughput() {
    if (!daemonUp())
        return std::nullopt;
    const double bps = pump();
    // Stops the tunnel before judging the result, so a failed pump does not leave it up for the
    // next turn.
    daemonDown();
    if (bps <= 0) {
        std::printf("pump through the daemon's tunnel failed\n");
        return std::nullopt;
    }
    return bps;
}

// ---- by hand: the same wireguard-go, ip and wg steps
//
// Run from a thread that has entered namespace B, as the daemon runs there:
// through `ip netns exec` each step would start two programs instead of one.

struct ManualTunnel {
    // 0 means there is no child to signal or reap.
    pid_t helper = 0;
    QString ifname;
    bool up(QString *why) {
        ifname = QStringLiteral("tvm") + lab->net.sfx;
        // Holds only what `wg setconf` accepts. The address is not among it and is set by an ip
        // step below.
        const QByteArray conf = "[Interface]\nPrivateKey = " + lab->client.privateKey.toLatin1() + "\n\n[Peer]\nPublicKey = " +
                                lab->peer.keys.publicKey.toLatin1() + "\nAllowedIPs = " +
                                lab->peer.tunnelAddress.toLatin1() + "/32\nEndpoint = 198.18.0.1:" +
                                QByteArray::number(lab->peer.port) + "\n";
        // The order matters: the key and peer are set before the link comes up, and the route
        // comes last because the kernel refuses one through a device that is down.
        const QList<QStringList> steps{
            {"wg", "setconf", ifname, "/dev/stdin"},
            {"ip", "-4", "address", "add", lab->peer.clientAddress + "/32", "dev", ifname},
            {"ip", "link", "set", "mtu", "1420", "up", "dev", ifname},
            {"ip", "-4", "route", "replace", lab->peer.tunnelAddress + "/32", "dev", ifname},
        };
        const QByteArray wgGo = QFile::encodeName(tool("wireguard-go"));
        const QByteArray name = ifname.toLatin1();
        const QString sock = "/var/run/wireguard/" + ifname + ".sock";
        std::thread worker([&] {
            if (!enterNetns(lab->net.nsB)) {
                *why = "cannot enter the namespace";
                return;
            }
            // The child starts in this thread's namespace.
            posix_spawn_file_actions_t files;
            posix_spawn_file_actions_init(&files);
            posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
            char *argv[] = {const_cast<char *>(wgGo.constData()), const_cast<char *>("-f"),
                            const_cast<char *>(name.constData()), nullptr};
            std::vector<char *> env;
            for (char **e = environ; *e; ++e)
                env.push_back(*e);
            // Keeps wireguard-go from detaching, so the spawned pid is the process that serves the
            // tunnel and the one down() can signal and reap.
            char fg[] = "WG_PROCESS_FOREGROUND=1";
            env.push_back(fg);
            env.push_back(nullptr);
            const int rc = posix_spawn(&helper, argv[0], &files, nullptr, argv, env.data());
            posix_spawn_file_actions_destroy(&files);
            if (rc != 0) {
                // posix_spawn returns the error itself and leaves the pid unspecified on failure,
                // so it is put back to "no child".
                helper = 0;
                *why = "wireguard-go could not be started";
                return;
            }
            // The socket is what wg talks to, so its appearance means the first step can run. The
            // waitpid notices a helper that exits early and ends the wait at once.
            for (int waited = 0; !QFileInfo::exists(sock); ++waited) {
                if (waited > 5000 || ::waitpid(helper, nullptr, WNOHANG) == helper) {
                    helper = 0;
                    *why = "wireguard-go did not start";
                    return;
                }
                ::usleep(1000);
            }
            for (const QStringList &s : steps)
                if (!run(tool(s.first()), s.mid(1), s.first() == "wg" ? conf : QByteArray()).ok()) {
                    *why = s.join(' ');
                    return;
                }
        });
        // After the join, helper and why can be read without a lock.
        worker.join();
        // An empty reason is the only sign of success, so the caller must pass in an empty string.
        return why->isEmpty();
    }
    void down() {
        if (helper > 0) {
            ::kill(helper, SIGTERM);
            // Waits up to 300 * 10 ms = 3 s for the exit, which also reaps the child.
            for (int i = 0; i < 300 && ::waitpid(helper, nullptr, WNOHANG) != helper; ++i)
                ::usleep(10000);
            helper = 0;
        }
        // The result is ignored: the interface normally vanishes with the process that created it,
        // and after a failed up() it may never have existed.
        lab->net.inB({"ip", "link", "del", ifname});
    }
};

std::optional<double> manualStart() {
    ManualTunnel m;
    QString why;
    QElapsedTimer t;
    t.start();
    if (!m.up(&why)) {
        // up() can fail halfway, so down() is needed here as well to remove what was already made.
        m.down();
        std::printf("by hand: %s failed\n", qPrintable(why));
        return std::nullopt;
    }
    const double secs = t.nsecsElapsed() / 1e9;
    m.down();
    return secs;
}

std::optional<double> manualThroughput() {
    ManualTunnel m;
    QString why;
    if (!m.up(&why)) {
        m.down();
        std::printf("by hand: %s failed\n", qPrintable(why));
        return std::nullopt;
    }
    const double bps = pump();
    m.down();
    if (bps <= 0) {
        std::printf("pump through the tunnel made by hand failed\n");
        return std::nullopt;
    }
    return bps;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const bench::Options options = bench::parseOptions(argc, argv, kStartRounds);
    const QString skip = NetLab::skipReason();
    if (!skip.isEmpty()) {
        std::printf("bench_tunnel_wireguard skipped: %s\n", qPrintable(skip));
        return 0;
    }
    int exitCode = 0;
    // Installed before the lab exists and reset only after its block has ended, so the objects in
    // it never outlive these two.
    SharedInstances::install<Clock>(std::make_unique<QtClock>());
    SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
    {
        Lab l;
        lab = &l;
        QString why;
        if (!l.net.setUp(&why)) {
            std::printf("lab setup failed: %s\n", qPrintable(why));
            return 1;
        }
        ::chmod(QFile::encodeName(l.dir.path()).constData(), 0755);
        // The order is fixed: addPeer takes the client's public key, and clientConfig() later
        // reads both the client and the peer through the global pointer.
        l.client = genKeyPair();
        l.peer = l.net.addPeer(0, l.client.publicKey, &why);
        const QByteArray env = qgetenv("TOVI_TUNNELD");
        const QString daemon = env.isEmpty() ? QCoreApplication::applicationDirPath() + "/../tunneld/tovi-tunneld"
                                             : QString::fromLocal8Bit(env);
        l.net.startDaemon(daemon, l.dir.path(), {"--runtime-dir", l.runtime.path() + "/run"});
        l.prefs = std::make_unique<DaemonVpnPreferences>(l.net.socketPath);
        l.manager = std::make_shared<TunnelProviderManager>(*l.prefs);
        TunnelProviderProtocol p;
        p.providerBundleIdentifier = QString::fromLatin1(kWireGuardProviderId);
        p.serverAddress = "198.18.0.1";
        p.providerConfiguration = {{"wgConfig", clientConfig()}, {"profileId", "BENCH"}};
        l.manager->setProtocolConfiguration(p);
        l.manager->setEnabled(true);
        bool saved = false;
        auto body = [&]() -> QCoro::Task<void> {
            co_await l.manager->saveToPreferences();
            saved = true;
        };
        auto task = body();
        if (!waitUntil([&] { return saved; }, 10)) {
            std::printf("could not save the configuration through the daemon\n");
            return 1;
        }

        bench::Goals goals(options);
        const auto start = bench::compare("start to connected", {"through the daemon", daemonStart},
                                          {"by hand", manualStart}, options.rounds, bench::kMs);
        const auto throughput =
            bench::compare("throughput", {"through the daemon", daemonThroughput}, {"by hand", manualThroughput},
                           std::max(1, options.rounds * kThroughputRounds / kStartRounds), bench::kMbps);
        // The ratio is daemon time over time by hand, so 44 ms against 40 ms is 1.10, right at the
        // bound.
        goals.atMost("start, daemon / by hand", start.ratio(), 1.10, start.ok);
        // Throughput has no goal to fail, so a comparison that did not complete is turned into a
        // failing exit code here, and only with --check.
        if (!throughput.ok && options.check)
            exitCode = 1;
        exitCode = std::max(exitCode, goals.exitCode());
        // Releases the manager first, since it was built on the preferences, and both while the
        // net still exists.
        l.manager.reset();
        l.prefs.reset();
        lab = nullptr;
    }
    SharedInstances::resetAll();
    return exitCode;
}
