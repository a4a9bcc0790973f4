// How long another user's request waits while one user re-saves a large
// configuration at the storage quota: a real tovi-tunneld, `nobody` saving
// nine ~900 KB configurations (8 MiB quota) and then re-saving one of them
// without pause, root timing `hello` meanwhile. Goal: p99 under 10 ms.
// Needs root (to run the daemon and switch to nobody); prints why and exits 0
// otherwise. The state directory is on disk (/var/tmp) unless
// TOVI_BENCH_STATE_DIR names another place.
// Run: build/bench/bench_tunneld_save_latency
#include "../tests/tunneld_e2e/NetLab.h"
#include "../tests/tunneld_e2e/RawClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdio>
#include <vector>

using namespace tovi;
using namespace tovi::netlab;

namespace {

QString g_socket;
std::vector<double> g_latencies; // seconds

TunnelConfiguration bulky(int n) {
    TunnelConfiguration c = wireGuardRecord(QStringLiteral("[Interface]\n"), QStringLiteral("BULK%1").arg(n));
    c.protocol->providerConfiguration.insert(QStringLiteral("note"), QString(900 * 1000, QLatin1Char('a' + n % 26)));
    return c;
}

void BM_HelloWhileAnotherUserSaves(benchmark::State &state) {
    RawClient c(g_socket);
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const bool ok = c.call(QStringLiteral("hello")).value(QStringLiteral("ok")).toBool();
        const double s = double(t.nsecsElapsed()) / 1e9;
        if (!ok) {
            state.SkipWithError("hello failed");
            break;
        }
        g_latencies.push_back(s);
        state.SetIterationTime(s);
        ::usleep(2000);
    }
}
BENCHMARK(BM_HelloWhileAnotherUserSaves)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (::geteuid() != 0) {
        std::printf("bench_tunneld_save_latency skipped: needs root\n");
        return 0;
    }
    const QByteArray base = qgetenv("TOVI_BENCH_STATE_DIR");
    QTemporaryDir dir((base.isEmpty() ? QStringLiteral("/var/tmp") : QString::fromLocal8Bit(base)) +
                      QStringLiteral("/tovi-bench-XXXXXX"));
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    const QByteArray env = qgetenv("TOVI_TUNNELD");
    const QString binary = env.isEmpty() ? QCoreApplication::applicationDirPath() + "/../tunneld/tovi-tunneld"
                                         : QString::fromLocal8Bit(env);
    g_socket = dir.path() + "/tunneld.sock";
    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon.setStandardOutputFile(QProcess::nullDevice());
    daemon.start(binary, {"--socket", g_socket, "--state-dir", dir.path() + "/state", "--runtime-dir", dir.path() + "/run",
                          "--dns-backend", "none", "--bus-address", "unix:path=" + dir.path() + "/no-bus"});
    if (!waitUntil([&] { return RawClient(g_socket).call("hello").value("ok").toBool(); }, 10)) {
        std::printf("tovi-tunneld did not start\n");
        return 1;
    }

    // nobody fills the quota, then saves the same configuration again and again.
    const pid_t saver = ::fork();
    if (saver == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        RawClient c(g_socket);
        QString first;
        for (int i = 0; i < 9; ++i) {
            const QCborMap r = c.save(bulky(i));
            if (!r.value("ok").toBool())
                ::_exit(10 + i);
            if (i == 0)
                first = r.value("config").toMap().value("id").toString();
        }
        TunnelConfiguration again = bulky(0);
        again.id = first;
        for (int n = 1;; ++n) {
            again.protocol->providerConfiguration.insert(QStringLiteral("note"), QString(900 * 1000, QLatin1Char('a' + n % 26)));
            if (!c.save(again).value("ok").toBool())
                ::_exit(50);
        }
    }
    // Until the quota is full.
    ::sleep(3);
    QElapsedTimer savesFor;
    savesFor.start();

    benchmark::RunSpecifiedBenchmarks();

    ::kill(saver, SIGKILL);
    int status = 0;
    ::waitpid(saver, &status, 0);
    const bool saverFailed = WIFEXITED(status);
    daemon.terminate();
    daemon.waitForFinished(10000);

    std::sort(g_latencies.begin(), g_latencies.end());
    auto at = [](double q) { return g_latencies.empty() ? 0.0 : g_latencies[size_t(q * double(g_latencies.size() - 1))]; };
    std::printf("\nhello of another user while one re-saves at the quota: p50 %.2f ms, p99 %.2f ms, max %.2f ms "
                "(%zu requests; goal: p99 under 10 ms)\n",
                at(0.5) * 1e3, at(0.99) * 1e3, g_latencies.empty() ? 0.0 : g_latencies.back() * 1e3, g_latencies.size());
    if (saverFailed)
        std::printf("the saving user stopped early (exit %d): the figures are not under load\n", WEXITSTATUS(status));
    return 0;
}
