#pragma once

// A throw-away network lab for tunnel tests: two network namespaces joined by
// a veth pair, addresses (from the 198.18.0.0/15 test range) that exist only
// inside them, WireGuard peers in namespace A and tovi-tunneld in namespace
// B. Every name carries a per-run suffix, so parallel runs do not collide,
// and everything is removed in the destructor, also after a failed check.
// Header-only so that the benchmarks can use it too.

#include "../support/RealLoop.h"
#include "base/Error.h"
#include "platform/vpn/VpnPreferences.h"

#include <QByteArray>
#include <QtEndian>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tovi::netlab {

struct Cmd {
    int code = -1;
    QByteArray out;
    QByteArray err;
    bool ok() const { return code == 0; }
};

inline Cmd run(const QString &program, const QStringList &args, const QByteArray &in = {}, int timeoutMs = 15000) {
    QProcess p;
    p.start(program, args);
    Cmd c;
    if (!p.waitForStarted(5000))
        return c;
    if (!in.isEmpty())
        p.write(in);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        return c;
    }
    c.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    c.out = p.readAllStandardOutput();
    c.err = p.readAllStandardError();
    return c;
}

// How long a wait on a tunnel's state may take: a start or stop that takes a
// second on an idle machine can take many times that on a loaded two-core one.
// Only a failing test ever waits this long.
inline constexpr double kStateTimeout = 45;
// A tunnel with a few hundred routes starts with one tool run per route: a
// third of a second each in the emulated kernel guest beside a busy machine.
inline constexpr double kManyRoutesTimeout = 5 * kStateTimeout;

using tovi::test::waitUntil;

// The real-loop await, with room for a loaded machine.
template <class T>
T await(QCoro::Task<T> task, double seconds = kStateTimeout) {
    return tovi::test::await(std::move(task), seconds);
}
inline void await(QCoro::Task<void> task, double seconds = kStateTimeout) {
    tovi::test::await(std::move(task), seconds);
}

// Sends a provider message and waits for its reply; nothing when refused or
// unanswered.
inline std::optional<QByteArray> message(VpnConnection *c, const QByteArray &msg) {
    std::optional<std::optional<QByteArray>> got;
    try {
        c->sendProviderMessage(msg, [&](std::optional<QByteArray> r) { got = r; });
    } catch (const Error &) {
        return std::nullopt;
    }
    // The client answers every message within its own timeout (30 s).
    if (!waitUntil([&] { return got.has_value(); }, 35))
        return std::nullopt;
    return *got;
}

inline std::optional<QByteArray> message(VpnConnection *c, char byte) { return message(c, QByteArray(1, byte)); }

// Every status a connection reports from now on, in order, as its
// statusChanged() tells them. States a tunnel only passes through are checked
// on this record: sampling status() misses them when the tunnel moves on
// between two samples.
class StatusRecorder {
public:
    explicit StatusRecorder(VpnConnection *c) {
        QObject::connect(c, &VpnConnection::statusChanged, &m_context, [this, c] { m_seen << c->status(); });
    }
    const QList<VpnStatus> &seen() const { return m_seen; }
    // Waits until `s` is recorded at index `from` or later; its index, or -1.
    qsizetype waitFor(VpnStatus s, qsizetype from = 0, double seconds = kStateTimeout) {
        qsizetype at = -1;
        waitUntil([&] { return (at = m_seen.indexOf(s, from)) >= 0; }, seconds);
        return at;
    }
    // "connecting > disconnected", for failure messages.
    std::string text() const {
        QStringList names;
        for (VpnStatus s : m_seen)
            names << vpnStatusName(s);
        return names.join(QStringLiteral(" > ")).toStdString();
    }

private:
    QObject m_context;
    QList<VpnStatus> m_seen;
};

// A process stopped with SIGSTOP, as a daemon that hangs: continued by
// resume(), and on every way out of a test by the destructor.
class PausedProcess {
public:
    explicit PausedProcess(qint64 pid) : m_pid(pid_t(pid)), m_paused(m_pid > 0 && ::kill(m_pid, SIGSTOP) == 0) {}
    ~PausedProcess() { resume(); }
    PausedProcess(const PausedProcess &) = delete;
    PausedProcess &operator=(const PausedProcess &) = delete;
    bool paused() const { return m_paused; }
    void resume() {
        if (std::exchange(m_paused, false))
            ::kill(m_pid, SIGCONT);
    }

private:
    pid_t m_pid;
    bool m_paused;
};

struct Counters {
    QByteArray epoch;
    quint64 rx = 0;
    quint64 tx = 0;
};

// The 32-byte counters reply: epoch, received, sent.
inline std::optional<Counters> counters(VpnConnection *c) {
    auto r = message(c, '\x01');
    if (!r || r->size() != 32)
        return std::nullopt;
    return Counters{r->left(16), qFromLittleEndian<quint64>(r->constData() + 16),
                    qFromLittleEndian<quint64>(r->constData() + 24)};
}

inline QString tool(const QString &name) {
    QString p = QStandardPaths::findExecutable(name);
    if (p.isEmpty())
        p = QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    return p;
}

struct KeyPair {
    QString privateKey;
    QString publicKey;
};

inline KeyPair genKeyPair() {
    KeyPair k;
    k.privateKey = QString::fromLatin1(run(tool("wg"), {"genkey"}).out.trimmed());
    k.publicKey = QString::fromLatin1(run(tool("wg"), {"pubkey"}, k.privateKey.toLatin1() + "\n").out.trimmed());
    return k;
}

class NetLab {
public:
    struct Peer {
        QString ifname;
        KeyPair keys;
        QString presharedKey;
        int port = 0;
        QString tunnelAddress; // 198.19.<index>.1 unless chosen
        QString clientAddress; // 198.19.<index>.2 unless chosen, the client's address towards this peer
        QProcess *process = nullptr;
    };

    // Empty when the lab can run here; otherwise why not (for GTEST_SKIP).
    static QString skipReason() {
        if (::geteuid() != 0)
            return QStringLiteral("needs root");
        for (const char *t : {"ip", "wg", "wireguard-go", "ping"})
            if (tool(QString::fromLatin1(t)).isEmpty())
                return QStringLiteral("missing tool ") + QString::fromLatin1(t);
        if (!QFileInfo::exists(QStringLiteral("/dev/net/tun")))
            return QStringLiteral("no /dev/net/tun");
        return {};
    }

    NetLab() {
        // The pid keeps names apart from every other running lab (a random
        // suffix can collide, and the destructor then removes the other lab's
        // namespaces); the count, from this process's earlier labs.
        static int labs = 0;
        sfx = QString::number(::getpid(), 36) + QString::number(labs++ % 36, 36);
        nsA = QStringLiteral("tovilabA") + sfx;
        nsB = QStringLiteral("tovilabB") + sfx;
    }

    ~NetLab() {
        for (QProcess *p : m_processes) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(3000)) {
                    p->kill();
                    p->waitForFinished(2000);
                }
            }
            if (std::find(m_daemons.begin(), m_daemons.end(), p) != m_daemons.end())
                keepLog(p);
            delete p;
        }
        // Deleting a namespace removes its interfaces, routes and rules.
        run(tool("ip"), {"netns", "del", nsA});
        run(tool("ip"), {"netns", "del", nsB});
        for (const QString &s : m_sockets)
            QFile::remove(s);
    }

    bool setUp(QString *why) {
        const QString ip = tool("ip");
        const QString va = QStringLiteral("tva") + sfx;
        const QString vb = QStringLiteral("tvb") + sfx;
        // Leftovers of a killed run under the same pid; nobody else uses these names.
        run(ip, {"netns", "del", nsA});
        run(ip, {"netns", "del", nsB});
        const QList<QStringList> steps{
            {"netns", "add", nsA},
            {"netns", "add", nsB},
            {"-n", nsA, "link", "set", "lo", "up"},
            {"-n", nsB, "link", "set", "lo", "up"},
            {"-n", nsA, "link", "add", va, "type", "veth", "peer", "name", vb, "netns", nsB},
            {"-n", nsA, "address", "add", "198.18.0.1/24", "dev", va},
            {"-n", nsB, "address", "add", "198.18.0.2/24", "dev", vb},
            {"-n", nsA, "link", "set", va, "up"},
            {"-n", nsB, "link", "set", vb, "up"},
        };
        for (const QStringList &s : steps) {
            const Cmd c = run(ip, s);
            if (!c.ok()) {
                if (why)
                    *why = QStringLiteral("ip %1: %2").arg(s.join(' '), QString::fromLocal8Bit(c.err));
                return false;
            }
        }
        return true;
    }

    Cmd inA(const QStringList &args, const QByteArray &in = {}, int timeoutMs = 15000) {
        return run(tool("ip"), QStringList{"netns", "exec", nsA} + args, in, timeoutMs);
    }
    Cmd inB(const QStringList &args, const QByteArray &in = {}, int timeoutMs = 15000) {
        return run(tool("ip"), QStringList{"netns", "exec", nsB} + args, in, timeoutMs);
    }
    // Every route, rule and link of namespace B as text, for a comparison of
    // before and after; `linkStyle` is `ip`'s output option for the links.
    // Link-local addresses come a while after a link does, not by our hand:
    // the lines `unsteady` picks are left out.
    std::string networkOfB(const QString &linkStyle, const std::function<bool(const QByteArray &)> &unsteady) {
        QByteArray all;
        for (const QStringList &show : QList<QStringList>{{"ip", "-4", "route", "show", "table", "all"},
                                                          {"ip", "-6", "route", "show", "table", "all"},
                                                          {"ip", "-4", "rule"},
                                                          {"ip", "-6", "rule"},
                                                          {"ip", linkStyle, "link", "show"}})
            all += inB(show).out;
        QByteArrayList lines = all.split('\n');
        lines.removeIf(unsteady);
        return lines.join('\n').toStdString();
    }

    // A WireGuard peer in namespace A: tunnel address 198.19.<index>.1/24,
    // listening on 198.18.0.1:<51820+index>, accepting `clientPublicKey`
    // from 198.19.<index>.2 (each peer has a subnet of its own, so replies
    // leave A through the right peer).
    Peer addPeer(int index, const QString &clientPublicKey, QString *why = nullptr, const QString &presharedKey = {}) {
        return addPeerAt(index, QStringLiteral("198.19.%1.1").arg(index), QStringLiteral("198.19.%1.2").arg(index),
                         clientPublicKey, why, presharedKey);
    }
    // The same with addresses of the caller's choice: the peer's own
    // (`tunnelAddress`, its /24 on the peer's interface) and the one it
    // accepts from the client.
    Peer addPeerAt(int index, const QString &tunnelAddress, const QString &clientAddress, const QString &clientPublicKey,
                   QString *why = nullptr, const QString &presharedKey = {}) {
        Peer p;
        p.presharedKey = presharedKey;
        p.ifname = QStringLiteral("tvp%1").arg(index) + sfx;
        p.keys = genKeyPair();
        p.port = 51820 + index;
        p.tunnelAddress = tunnelAddress;
        p.clientAddress = clientAddress;
        bringUp(p, clientPublicKey, why);
        return p;
    }

    // Kills peer `p`'s wireguard-go, as a server that goes away: its
    // interface goes with it, and nothing answers at its port.
    void killPeer(NetLab::Peer &p) {
        if (p.process && p.process->state() != QProcess::NotRunning) {
            p.process->kill();
            p.process->waitForFinished(5000);
        }
    }
    // Brings a killed peer back, as a restarted server: the same keys, port
    // and addresses, accepting `clientPublicKey`; no session of before.
    bool restartPeer(NetLab::Peer &p, const QString &clientPublicKey, QString *why = nullptr) {
        killPeer(p);
        QString failed;
        bringUp(p, clientPublicKey, &failed);
        if (why)
            *why = failed;
        return failed.isEmpty();
    }

private:
    void bringUp(Peer &p, const QString &clientPublicKey, QString *why) {
        const QString clientAllowed = p.clientAddress + QStringLiteral("/32");
        auto *proc = new QProcess;
        m_processes.push_back(proc);
        m_sockets << QStringLiteral("/var/run/wireguard/") + p.ifname + QStringLiteral(".sock");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("WG_PROCESS_FOREGROUND", "1");
        proc->setProcessEnvironment(env);
        proc->setStandardOutputFile(QProcess::nullDevice());
        proc->setStandardErrorFile(QProcess::nullDevice());
        const QString sock = QStringLiteral("/var/run/wireguard/") + p.ifname + QStringLiteral(".sock");
        QFile::remove(sock); // a killed run's, which would pass for this peer's
        proc->start(tool("ip"), {"netns", "exec", nsA, tool("wireguard-go"), "-f", p.ifname});
        p.process = proc;
        if (!waitUntil([&] { return QFileInfo::exists(sock); }, kStateTimeout)) {
            if (why)
                *why = QStringLiteral("wireguard-go peer did not come up");
            return;
        }
        QByteArray conf = "[Interface]\nPrivateKey = " + p.keys.privateKey.toLatin1() + "\nListenPort = " +
                          QByteArray::number(p.port) + "\n";
        // Without a client key the peer accepts nobody until allowClient().
        if (!clientPublicKey.isEmpty())
            conf += "\n[Peer]\nPublicKey = " + clientPublicKey.toLatin1() + "\nAllowedIPs = " + clientAllowed.toLatin1() +
                    "\n" + (p.presharedKey.isEmpty() ? QByteArray() : "PresharedKey = " + p.presharedKey.toLatin1() + "\n");
        const QList<QStringList> steps{
            {"wg", "setconf", p.ifname, "/dev/stdin"},
            {"ip", "address", "add", p.tunnelAddress + "/24", "dev", p.ifname},
            {"ip", "link", "set", p.ifname, "up"},
        };
        for (const QStringList &s : steps) {
            const Cmd c = inA(s, s.first() == "wg" ? conf : QByteArray());
            if (!c.ok() && why)
                *why = QStringLiteral("%1: %2").arg(s.join(' '), QString::fromLocal8Bit(c.err));
        }
    }

public:
    // Lets `clientPublicKey` in at peer `p`, from the one address it assigned.
    bool allowClient(const Peer &p, const QString &clientPublicKey) {
        return inA({"wg", "set", p.ifname, "peer", clientPublicKey, "allowed-ips", p.clientAddress + "/32"}).ok();
    }

    // The public keys of the peers of interface `ifname` in namespace B.
    QStringList peerKeysInB(const QString &ifname) {
        return QString::fromLatin1(inB({"wg", "show", ifname, "peers"}).out).split('\n', Qt::SkipEmptyParts);
    }

    // The WireGuard back-end every daemon of this run must use
    // (TOVI_TEST_WIREGUARD: kernel or userspace); empty: the daemon picks.
    static QString forcedWireGuard() { return qEnvironmentVariable("TOVI_TEST_WIREGUARD"); }

    // Whether this kernel can make WireGuard interfaces (the module loads on
    // demand, as it does for the daemon's "auto"). Asked once per process,
    // in this lab's namespace B.
    bool kernelHasWireGuard() {
        static std::optional<bool> known;
        if (!known) {
            const QString probe = QStringLiteral("tvk") + sfx;
            known = inB({"ip", "link", "add", probe, "type", "wireguard"}).ok();
            if (*known)
                inB({"ip", "link", "del", probe});
        }
        return *known;
    }

    // The back-end this lab's daemons run WireGuard on, "kernel" or
    // "userspace": the case's pin, else the run's, else what "auto" picks
    // on this kernel.
    QString wireGuardBackend() {
        if (!pinnedWireGuard.isEmpty())
            return pinnedWireGuard;
        if (!forcedWireGuard().isEmpty())
            return forcedWireGuard();
        return kernelHasWireGuard() ? QStringLiteral("kernel") : QStringLiteral("userspace");
    }

    // Empty when every interface the daemons brought up so far ran on
    // wireGuardBackend() and at least one came up; otherwise what went wrong.
    std::string wireGuardBackendProblem() {
        const QByteArray log = daemonLog();
        const bool kernel = wireGuardBackend() == QLatin1String("kernel");
        const QByteArray expected = kernel ? "is up (kernel)" : "is up (wireguard-go)";
        const QByteArray other = kernel ? "is up (wireguard-go)" : "is up (kernel)";
        if (!log.contains(expected) || log.contains(other))
            return "every WireGuard interface should be \"" + expected.toStdString() + "\"; the daemon logged:\n" +
                   log.toStdString();
        return {};
    }

    // Starts tovi-tunneld in namespace B with its socket and state in `dir`.
    // What it logs is passed on to stderr and kept in `daemonLog`.
    QProcess *startDaemon(const QString &binary, const QString &dir, const QStringList &extra = {}) {
        auto *proc = new QProcess;
        m_processes.push_back(proc);
        proc->setStandardOutputFile(QProcess::nullDevice());
        m_daemons.push_back(proc);
        QObject::connect(proc, &QProcess::readyReadStandardError, proc, [this, proc] { keepLog(proc); });
        socketPath = dir + QStringLiteral("/tunneld.sock");
        QStringList backend;
        if (!pinnedWireGuard.isEmpty()) {
            backend << "--wireguard" << pinnedWireGuard;
            // Read by scripts/test-kernel-wg's guest, which lets such cases
            // run on wireguard-go while every other one must use the kernel.
            std::fprintf(stderr, "netlab: the case pins the WireGuard back-end to %s\n", qPrintable(pinnedWireGuard));
        } else if (!forcedWireGuard().isEmpty()) {
            backend << "--wireguard" << forcedWireGuard();
        }
        const QStringList launch = launchInB.isEmpty() ? QStringList{tool("ip"), "netns", "exec", nsB} : launchInB;
        proc->start(launch.first(), launch.mid(1) + QStringList{binary, "--socket", socketPath, "--state-dir",
                                            dir + "/state", "--runtime-dir", dir + "/run", "--interface-prefix",
                                            QStringLiteral("tvt") + sfx, "--dns-backend", "file", "--resolv-conf",
                                            dir + "/resolv.conf", "--stop-grace", "2"} +
                                backend + extra);
        waitUntil([&] { return QFileInfo::exists(socketPath); }, kStateTimeout);
        return proc;
    }

    // The daemon's interface names are prefix + number.
    QString daemonInterface(int n = 0) const { return QStringLiteral("tvt") + sfx + QString::number(n); }

    // Pid of the wireguard-go process serving `ifname`, or 0.
    static pid_t wireguardGoPid(const QString &ifname) {
        const QStringList procs = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString &pid : procs) {
            bool ok = false;
            const int n = pid.toInt(&ok);
            if (!ok)
                continue;
            QFile f(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QList<QByteArray> argv = f.readAll().split('\0');
            if (!argv.isEmpty() && argv.first().endsWith("wireguard-go") && argv.contains(ifname.toLatin1()))
                return pid_t(n);
        }
        return 0;
    }

    // Everything the lab's daemons wrote to stderr so far (their log).
    QByteArray daemonLog() {
        QCoreApplication::processEvents();
        for (QProcess *p : m_daemons)
            keepLog(p);
        return m_daemonLog;
    }

    QString sfx;
    QString nsA;
    QString nsB;
    QString socketPath;
    // How startDaemon enters namespace B: `ip netns exec` unless a test set
    // another way in (a DNS lab's own mount namespace).
    QStringList launchInB;
    // The back-end a case needs whatever the run asks for ("userspace" where
    // it kills or inspects wireguard-go); empty: the run's or the daemon's choice.
    QString pinnedWireGuard;

private:
    void keepLog(QProcess *p) {
        const QByteArray more = p->readAllStandardError();
        if (more.isEmpty())
            return;
        m_daemonLog += more;
        ::fwrite(more.constData(), 1, size_t(more.size()), stderr);
    }

    QByteArray m_daemonLog;
    std::vector<QProcess *> m_daemons; // owned by m_processes
    std::vector<QProcess *> m_processes;
    QStringList m_sockets;
};

// What a self-hosted node with gateway 10.0.<n>.1 in namespace A hands out
// as its client configuration: its /24, its DNS and a route to all of it.
// Pings from namespace B every 10 ms until destroyed, and keeps the sequence
// number of every reply as it comes.
class PingStream {
public:
    PingStream(NetLab &lab, const NetLab::Peer &peer) {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine();
                const qsizetype at = line.indexOf("icmp_seq=");
                if (at >= 0)
                    m_replies << line.mid(at + 9).split(' ').value(0).toInt();
            }
        });
        m_process.start(tool("ip"), {"netns", "exec", lab.nsB, "ping", "-n", "-i", "0.01", "-I", peer.clientAddress,
                                     peer.tunnelAddress});
    }
    ~PingStream() {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    // Waits for `n` more replies than have come so far.
    bool waitForMore(int n) {
        const qsizetype target = m_replies.size() + n;
        return waitUntil([&] { return m_replies.size() >= target; }, kStateTimeout);
    }
    // Sequence numbers between the first and the last reply that got none.
    QList<int> lost() const {
        QList<int> seen = m_replies;
        std::sort(seen.begin(), seen.end());
        QList<int> out;
        for (qsizetype i = 1; i < seen.size(); ++i)
            for (int missing = seen[i - 1] + 1; missing < seen[i]; ++missing)
                out << missing;
        return out;
    }
    qsizetype replies() const { return m_replies.size(); }

private:
    QProcess m_process;
    QList<int> m_replies;
};

inline QString nodeConf(const NetLab::Peer &node, int n) {
    return QStringLiteral("[Interface]\nAddress = 10.0.%1.2/24\nDNS = 10.0.%1.1\n\n[Peer]\nPublicKey = %2\n"
                          "Endpoint = 198.18.0.1:%3\nAllowedIPs = 10.0.%1.0/24\nPersistentKeepalive = 25\n")
        .arg(n)
        .arg(node.keys.publicKey)
        .arg(node.port);
}

} // namespace tovi::netlab
