// WireGuard through tovi-tunneld against the same backend brought up by hand
// with ip/wg, in the same two network namespaces: time from start() to
// connected, and TCP throughput through the tunnel. Needs root; prints why
// and exits 0 otherwise. Run: build/bench/bench_tunnel_wireguard
#include "../tests/tunneld_e2e/NetLab.h"

#include "base/Clock.h"
#include "base/Shared.h"
#include "platform/SystemLog.h"
#include "platform/vpn/DaemonVpnPreferences.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>

using namespace tovi;
using namespace tovi::netlab;

namespace {

constexpr qint64 kPumpBytes = 64 << 20;
constexpr int kPumpPort = 5201;

struct Lab {
    NetLab net;
    QTemporaryDir dir;
    KeyPair client;
    NetLab::Peer peer;
    std::unique_ptr<DaemonVpnPreferences> prefs;
    std::shared_ptr<TunnelProviderManager> manager;
};
Lab *lab = nullptr;

struct Results {
    double daemonStart = 0, manualStart = 0, daemonBps = 0, manualBps = 0;
} results;

QString clientConfig() {
    return QStringLiteral("[Interface]\nPrivateKey = %1\nAddress = %2/32\n\n[Peer]\nPublicKey = %3\nAllowedIPs = %4/32\n"
                          "Endpoint = 198.18.0.1:%5\n")
        .arg(lab->client.privateKey, lab->peer.clientAddress, lab->peer.keys.publicKey, lab->peer.tunnelAddress)
        .arg(lab->peer.port);
}

bool enterNetns(const QString &name) {
    const int fd = ::open(QByteArray("/var/run/netns/" + name.toLatin1()).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

// Sends kPumpBytes over TCP from namespace B to the peer's tunnel address in
// namespace A; returns bytes per second (0 on failure).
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
            listening = true;
            return;
        }
        listening = true;
        const int s = ::accept(ls, nullptr, nullptr);
        std::vector<char> buf(1 << 16);
        ssize_t n;
        while (s >= 0 && (n = ::read(s, buf.data(), buf.size())) > 0)
            received += n;
        if (s >= 0)
            ::close(s);
        ::close(ls);
    });
    while (!listening)
        std::this_thread::yield();
    double bps = 0;
    std::thread sender([&] {
        if (!enterNetns(nsB))
            return;
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
        const auto t0 = std::chrono::steady_clock::now();
        qint64 sent = 0;
        while (sent < kPumpBytes) {
            const ssize_t n = ::write(s, buf.data(), buf.size());
            if (n <= 0)
                break;
            sent += n;
        }
        ::shutdown(s, SHUT_WR);
        char c;
        while (::read(s, &c, 1) > 0) {
        }
        ::close(s);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bps = secs > 0 ? double(sent) / secs : 0;
    });
    sender.join();
    receiver.join();
    return received == kPumpBytes ? bps : 0;
}

bool waitStatus(VpnStatus s) {
    return waitUntil([&] { return lab->manager->connection()->status() == s; }, 20);
}

// ---- through the daemon

void BM_DaemonStartToConnected(benchmark::State &state) {
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        await(lab->manager->connection()->start());
        if (!waitStatus(VpnStatus::connected)) {
            state.SkipWithError("tunnel did not connect");
            return;
        }
        const double secs = t.nsecsElapsed() / 1e9;
        state.SetIterationTime(secs);
        results.daemonStart += secs / double(state.max_iterations);
        lab->manager->connection()->stop();
        waitStatus(VpnStatus::disconnected);
    }
}

// Pumps through the tunnel that is up, adding the mean rate to `meanBps`.
void measureThroughput(benchmark::State &state, double &meanBps) {
    for (auto _ : state) {
        const double bps = pump();
        if (bps <= 0) {
            state.SkipWithError("pump failed");
            break;
        }
        state.SetIterationTime(double(kPumpBytes) / bps);
        meanBps += bps / double(state.max_iterations);
    }
    state.SetBytesProcessed(state.iterations() * kPumpBytes);
}

void BM_DaemonThroughput(benchmark::State &state) {
    await(lab->manager->connection()->start());
    if (!waitStatus(VpnStatus::connected)) {
        state.SkipWithError("tunnel did not connect");
        return;
    }
    measureThroughput(state, results.daemonBps);
    lab->manager->connection()->stop();
    waitStatus(VpnStatus::disconnected);
}

// ---- by hand: the same wireguard-go, ip and wg steps

struct ManualTunnel {
    QProcess *helper = nullptr;
    QString ifname;
    bool up(QString *why) {
        ifname = QStringLiteral("tvm") + lab->net.sfx;
        helper = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("WG_PROCESS_FOREGROUND", "1");
        helper->setProcessEnvironment(env);
        helper->setStandardOutputFile(QProcess::nullDevice());
        helper->setStandardErrorFile(QProcess::nullDevice());
        helper->start(tool("ip"), {"netns", "exec", lab->net.nsB, tool("wireguard-go"), "-f", ifname});
        const QString sock = "/var/run/wireguard/" + ifname + ".sock";
        if (!waitUntil([&] { return QFileInfo::exists(sock); }, 5)) {
            *why = "wireguard-go did not start";
            return false;
        }
        const QByteArray conf = "[Interface]\nPrivateKey = " + lab->client.privateKey.toLatin1() + "\n\n[Peer]\nPublicKey = " +
                                lab->peer.keys.publicKey.toLatin1() + "\nAllowedIPs = " +
                                lab->peer.tunnelAddress.toLatin1() + "/32\nEndpoint = 198.18.0.1:" +
                                QByteArray::number(lab->peer.port) + "\n";
        const QList<QStringList> steps{
            {"wg", "setconf", ifname, "/dev/stdin"},
            {"ip", "-4", "address", "add", lab->peer.clientAddress + "/32", "dev", ifname},
            {"ip", "link", "set", "mtu", "1420", "up", "dev", ifname},
            {"ip", "-4", "route", "replace", lab->peer.tunnelAddress + "/32", "dev", ifname},
        };
        for (const QStringList &s : steps)
            if (!lab->net.inB(s, s.first() == "wg" ? conf : QByteArray()).ok()) {
                *why = s.join(' ');
                return false;
            }
        return true;
    }
    void down() {
        if (helper) {
            helper->terminate();
            helper->waitForFinished(3000);
            delete helper;
            helper = nullptr;
        }
        lab->net.inB({"ip", "link", "del", ifname});
    }
};

void BM_ManualStartToConnected(benchmark::State &state) {
    for (auto _ : state) {
        ManualTunnel m;
        QString why;
        QElapsedTimer t;
        t.start();
        if (!m.up(&why)) {
            m.down();
            state.SkipWithError(why.toStdString().c_str());
            return;
        }
        const double secs = t.nsecsElapsed() / 1e9;
        state.SetIterationTime(secs);
        results.manualStart += secs / double(state.max_iterations);
        m.down();
    }
}

void BM_ManualThroughput(benchmark::State &state) {
    ManualTunnel m;
    QString why;
    if (!m.up(&why)) {
        m.down();
        state.SkipWithError(why.toStdString().c_str());
        return;
    }
    measureThroughput(state, results.manualBps);
    m.down();
}

BENCHMARK(BM_DaemonStartToConnected)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManualStartToConnected)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonThroughput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManualThroughput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    const QString skip = NetLab::skipReason();
    if (!skip.isEmpty()) {
        std::printf("bench_tunnel_wireguard skipped: %s\n", qPrintable(skip));
        return 0;
    }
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
        l.client = genKeyPair();
        l.peer = l.net.addPeer(0, l.client.publicKey, &why);
        const QByteArray env = qgetenv("TOVI_TUNNELD");
        const QString daemon = env.isEmpty() ? QCoreApplication::applicationDirPath() + "/../tunneld/tovi-tunneld"
                                             : QString::fromLocal8Bit(env);
        l.net.startDaemon(daemon, l.dir.path());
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

        benchmark::RunSpecifiedBenchmarks();

        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("\nstart to connected: daemon %.1f ms, by hand %.1f ms, ratio %.2f\n", results.daemonStart * 1e3,
                    results.manualStart * 1e3, ratio(results.daemonStart, results.manualStart));
        std::printf("throughput: daemon %.1f Mbit/s, by hand %.1f Mbit/s, ratio %.2f\n", results.daemonBps * 8 / 1e6,
                    results.manualBps * 8 / 1e6, ratio(results.daemonBps, results.manualBps));
        l.manager.reset();
        l.prefs.reset();
        lab = nullptr;
    }
    benchmark::Shutdown();
    SharedInstances::resetAll();
    return 0;
}
