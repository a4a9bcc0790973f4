// tovi-tunneld: the privileged tunnel daemon. Runs as root (systemd unit
// tovi-tunneld.service, or by hand for development and tests).
#include "Daemon.h"
#include "Dns.h"
#include "Exec.h"
#include "Journal.h"
#include "base/Shared.h"
#include "platform/SystemLog.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <algorithm>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tovi;
using namespace tovi::tunneld;

namespace {
// File scope because a signal handler gets no argument of ours. The handler writes to [1] and the
// notifier in main() reads from [0]. Both stay -1 until the pair is made, and the handler is
// installed only after that.
int signalPipe[2] = {-1, -1};
// May interrupt the program at any point, so it keeps to write(), which is async-signal-safe;
// logging or Qt calls here could deadlock. The byte's value is not looked at, its arrival is the
// message.
void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}
} // namespace

// Exits with 2 when an option's value is refused, with 1 when the daemon or its signal pair cannot
// be set up, otherwise with the event loop's result.
int main(int argc, char **argv) {
    ::umask(077);
    ::signal(SIGPIPE, SIG_IGN);
    // Room for every connection the daemon admits, and no more than the
    // system allows.
    struct rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // Only the soft limit changes: with a soft limit of 1024, a hard limit of 524288 gives
        // 4096 and a hard limit of 2048 gives 2048.
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("tovi-tunneld"));
    app.setApplicationVersion(QStringLiteral(TOVI_VERSION));

    // Its initial values double as the parser's defaults, so an option left out reads back
    // unchanged below.
    DaemonOptions o;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Tovi tunnel daemon"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption socket({QStringLiteral("socket")}, QStringLiteral("Unix socket path."), QStringLiteral("path"), o.socketPath);
    const QCommandLineOption state({QStringLiteral("state-dir")}, QStringLiteral("Where saved configurations live."), QStringLiteral("dir"), o.stateDir);
    const QCommandLineOption runtime({QStringLiteral("runtime-dir")}, QStringLiteral("Root-only runtime directory."), QStringLiteral("dir"), o.runtimeDir);
    const QCommandLineOption prefix({QStringLiteral("interface-prefix")}, QStringLiteral("Prefix of tunnel interface names."), QStringLiteral("name"), o.interfacePrefix);
    const QCommandLineOption dns({QStringLiteral("dns-backend")}, QStringLiteral("auto, resolvectl, resolvconf, file or none."), QStringLiteral("name"), o.dnsBackend);
    const QCommandLineOption resolv({QStringLiteral("resolv-conf")}, QStringLiteral("resolv.conf used by the file back-end."), QStringLiteral("path"), o.resolvConf);
    const QCommandLineOption wg({QStringLiteral("wireguard")}, QStringLiteral("auto, kernel or userspace."), QStringLiteral("mode"), o.wireguardBackend);
    const QCommandLineOption grace({QStringLiteral("stop-grace")}, QStringLiteral("Seconds a stopping tunnel gets before it is killed."), QStringLiteral("s"), QString::number(o.stopGraceSeconds));
    const QCommandLineOption group({QStringLiteral("manager-group")},
                                   QStringLiteral("Group whose members may manage tunnels where no polkit authority runs."),
                                   QStringLiteral("name"), o.managerGroup);
    // Has no default value: left out, it reads back as an empty string.
    const QCommandLineOption bus({QStringLiteral("bus-address")}, QStringLiteral("D-Bus address of polkit and logind (default: the system bus)."),
                                 QStringLiteral("address"));
    const QCommandLineOption hold({QStringLiteral("start-hold")},
                                  QStringLiteral("Seconds every start waits before it runs (tests of a slow permission answer)."),
                                  QStringLiteral("s"), QStringLiteral("0"));
    const QCommandLineOption updateHold({QStringLiteral("update-hold")},
                                        QStringLiteral("Seconds a live update waits after each route batch (tests of a slow update)."),
                                        QStringLiteral("s"), QStringLiteral("0"));
    const QCommandLineOption rulePairs({QStringLiteral("rule-pairs")},
                                       QStringLiteral("Rule priority pairs of full tunnels (tests of moving them: fewer)."),
                                       QStringLiteral("n"), QString::number(o.rulePairs));
    parser.addOptions({socket, state, runtime, prefix, dns, resolv, wg, grace, group, bus, hold, updateHold, rulePairs});
    // Ends the process itself on --help, --version or an unknown option, so nothing that needs
    // undoing may be set up before it.
    parser.process(app);
    o.socketPath = parser.value(socket);
    o.stateDir = parser.value(state);
    o.runtimeDir = parser.value(runtime);
    o.interfacePrefix = parser.value(prefix);
    o.dnsBackend = parser.value(dns);
    o.resolvConf = parser.value(resolv);
    o.wireguardBackend = parser.value(wg);
    o.stopGraceSeconds = parser.value(grace).toDouble();
    o.managerGroup = parser.value(group);
    o.busAddress = parser.value(bus);
    // A misspelt mode must not quietly become `auto`: tests force one back-end.
    if (!QStringList{QStringLiteral("auto"), QStringLiteral("kernel"), QStringLiteral("userspace")}.contains(o.wireguardBackend)) {
        qCritical("tovi-tunneld: --wireguard takes auto, kernel or userspace");
        return 2;
    }
    // Text that is no number converts to 0, so "abc" and "-5" both mean no hold, and "90" is cut
    // to 60.
    o.startHoldSeconds = std::clamp(parser.value(hold).toDouble(), 0.0, 60.0);
    o.updateHoldSeconds = std::clamp(parser.value(updateHold).toDouble(), 0.0, 60.0);
    // At least one pair always remains: "0" or "abc" gives 1, "500" gives 128.
    o.rulePairs = std::clamp(parser.value(rulePairs).toInt(), 1, 128);
    // Linux allows 15 characters in an interface name, so a prefix of 10 leaves 5 for what tells
    // the tunnels apart.
    if (o.interfacePrefix.isEmpty() || o.interfacePrefix.size() > 10) {
        qCritical("tovi-tunneld: the interface prefix must have 1 to 10 characters");
        return 2;
    }

    if (::geteuid() != 0)
        qWarning("tovi-tunneld: not running as root; tunnels will fail");

    // Installed before the daemon is built and kept until resetAll(), since the lines written at
    // exit still go through it.
    SharedInstances::install<SystemLog>(std::make_unique<StderrSystemLog>());
    Dns::configure(o.dnsBackend, o.resolvConf);

    int rc = 0;
    {
        // Lives in this block so that it is destroyed before the clean-up after it, which must
        // have the last word on what is left on the system.
        Daemon daemon(o, createRegisteredProviders(o));
        QString why;
        if (!daemon.start(&why)) {
            qCritical("tovi-tunneld: %s", qPrintable(why));
            return 1;
        }
        SystemLog::shared().write(QStringLiteral("app"), LogType::Info, QStringLiteral("DNS back-end: ") + Dns::backendName());

        // Signals end up on the event loop so tunnels come down in order.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
            return 1;
        QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
        // Runs on the event loop, not in signal context, so logging and Qt calls are allowed here.
        // The captured references stay valid because the notifier is declared after the daemon and
        // so goes first.
        QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
            char c;
            [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
            // One shutdown is enough: a second SIGTERM or SIGINT still writes its byte, but nobody
            // reads it and shutdown() is not entered twice.
            notifier.setEnabled(false);
            SystemLog::shared().write(QStringLiteral("app"), LogType::Info, QStringLiteral("Stopping all tunnels"));
            // The loop must keep running while the tunnels come down, since their timers and
            // answers depend on it; hence quit() only from the callback.
            daemon.shutdown([] { QCoreApplication::quit(); });
        });
        // Comes after the pair and the notifier exist, or the handler would write to descriptor -1
        // and the signal would be lost.
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
        rc = app.exec();
    }
    // What has not ended by now ends at once, the event loop being over:
    // every tool run still under way first, so that nothing it would add
    // comes after the undo, then what the journal still records is undone,
    // as the next start would undo it.
    auto exitLog = [](const QString &line) {
        SystemLog::shared().write(QStringLiteral("app"), LogType::Default, QStringLiteral("At exit: ") + line);
    };
    for (const QString &run : endToolRuns())
        exitLog(QStringLiteral("ended %1, still under way").arg(run));
    for (const QString &line : Journal::undoRecorded())
        exitLog(line);
    // After the last exitLog(), which needs the shared log, and while the application object still
    // exists.
    SharedInstances::resetAll();
    return rc;
}
