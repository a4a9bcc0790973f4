// How long another user's request waits while one user re-saves a large
// configuration at the storage quota: a real tovi-tunneld, `nobody` saving
// nine ~900 KB configurations (8 MiB quota) and then re-saving one of them
// without pause, root timing `hello` meanwhile. Each round times a run of
// hellos while nobody saves and a run while nobody is stopped (SIGSTOP), in
// turns, so the second shows what the machine alone costs a hello.
// Goal: p99 while saving under 10 ms.
// Needs root (to run the daemon and switch to nobody); prints why and exits 0
// otherwise. The state directory is on disk (/var/tmp) unless
// TOVI_BENCH_STATE_DIR names another place.
// Run: sudo build/bench/bench_tunneld_save_latency [--rounds N] [--check]
#include "../tests/tunneld_e2e/NetLab.h"
#include "../tests/tunneld_e2e/RawClient.h"
#include "Compare.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

using namespace tovi;
using namespace tovi::netlab;

namespace {

constexpr int kHellosPerRun = 200;

TunnelConfiguration bulky(int n) {
    TunnelConfiguration c = wireGuardRecord(QStringLiteral("[Interface]\n"), QStringLiteral("BULK%1").arg(n));
    c.protocol->providerConfiguration.insert(QStringLiteral("note"), QString(900 * 1000, QLatin1Char('a' + n % 26)));
    return c;
}

// nobody fills the quota, says so on `ready`, then saves the same
// configuration again and again.
[[noreturn]] void saveForever(const QString &socket, int ready) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        ::_exit(100);
    RawClient c(socket);
    QString first;
    for (int i = 0; i < 9; ++i) {
        const QCborMap r = c.save(bulky(i));
        if (!r.value("ok").toBool())
            ::_exit(10 + i);
        if (i == 0)
            first = r.value("config").toMap().value("id").toString();
    }
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1)
        ::_exit(40);
    ::close(ready);
    TunnelConfiguration again = bulky(0);
    again.id = first;
    for (int n = 1;; ++n) {
        again.protocol->providerConfiguration.insert(QStringLiteral("note"), QString(900 * 1000, QLatin1Char('a' + n % 26)));
        if (!c.save(again).value("ok").toBool())
            ::_exit(50);
    }
}

// Root's hellos, one every 2 ms; their times in seconds, appended to `out`.
bool timeHellos(RawClient &c, std::vector<double> &out) {
    for (int i = 0; i < kHellosPerRun; ++i) {
        QElapsedTimer t;
        t.start();
        if (!c.call(QStringLiteral("hello")).value(QStringLiteral("ok")).toBool())
            return false;
        out.push_back(double(t.nsecsElapsed()) / 1e9);
        ::usleep(2000);
    }
    return true;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return bench::quantile(v, q);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const bench::Options opt = bench::parseOptions(argc, argv, 10);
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
    const QString socket = dir.path() + "/tunneld.sock";
    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon.setStandardOutputFile(QProcess::nullDevice());
    daemon.start(binary, {"--socket", socket, "--state-dir", dir.path() + "/state", "--runtime-dir", dir.path() + "/run",
                          "--dns-backend", "none", "--bus-address", "unix:path=" + dir.path() + "/no-bus"});
    if (!waitUntil([&] { return RawClient(socket).call("hello").value("ok").toBool(); }, 10)) {
        std::printf("tovi-tunneld did not start\n");
        return 1;
    }

    int ready[2];
    if (::pipe(ready) != 0)
        return 1;
    const pid_t saver = ::fork();
    if (saver == 0) {
        ::close(ready[0]);
        saveForever(socket, ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool filled = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);

    RawClient c(socket);
    std::vector<double> saving, still;
    bool measured = filled;
    for (int round = 0; round < opt.rounds && measured; ++round) {
        // In turns, so that a machine that gets busier moves both alike.
        for (int half = 0; half < 2 && measured; ++half) {
            const bool whileSaving = (round + half) % 2 == 0;
            ::kill(saver, whileSaving ? SIGCONT : SIGSTOP);
            measured = timeHellos(c, whileSaving ? saving : still);
        }
    }
    ::kill(saver, SIGCONT);
    ::kill(saver, SIGKILL);
    int status = 0;
    ::waitpid(saver, &status, 0);
    daemon.terminate();
    daemon.waitForFinished(10000);
    if (!filled)
        std::printf("the saving user did not fill the quota (exit %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);

    auto report = [](const char *what, const std::vector<double> &v) {
        std::printf("another user's hello %s: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu requests)\n", what,
                    percentile(v, 0.5) * 1e3, percentile(v, 0.99) * 1e3,
                    v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()) * 1e3, v.size());
    };
    std::printf("\n");
    report("while one user re-saves at the quota", saving);
    report("while that user is stopped (the machine alone)", still);
    bench::Goals goals(opt);
    goals.atMost("p99 of another user's hello while one re-saves at the quota (ms)", percentile(saving, 0.99) * 1e3, 10.0,
                 measured && !saving.empty());
    return goals.exitCode();
}
