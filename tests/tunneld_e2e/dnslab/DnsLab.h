#pragma once

// The resolver service of a desktop, running for one namespace lab: either
// systemd-resolved on a private system bus, with its stub on 127.0.0.53, or
// Debian's resolvconf, each in a mount namespace of its own inside the
// lab's namespace B (dns-lab.sh). The services come unpacked from their
// Debian packages into the build tree (fetch-services.sh, a CTest fixture);
// this machine's own /etc/resolv.conf and /run are never touched. Programs
// run "in" the lab see the lab's /etc/resolv.conf, /run and the service.
//
// Also a tiny DNS server of ours for namespace A (DnsResponder), which
// answers one name and records every question it gets.

#include "NetLab.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

namespace tovi::netlab {

class DnsLab {
public:
    enum class Kind { resolved, resolvconf };

    static QString kindName(Kind k) { return k == Kind::resolved ? QStringLiteral("resolved") : QStringLiteral("resolvconf"); }
    // The daemon's name for the back-end that talks to this service.
    static QString backendName(Kind k) { return k == Kind::resolved ? QStringLiteral("resolvectl") : QStringLiteral("resolvconf"); }

    DnsLab(NetLab &lab, Kind kind, QString scratch) : m_lab(lab), m_kind(kind), m_scratch(std::move(scratch)) {}

    ~DnsLab() {
        // Without unshare the lab script ends its services and itself.
        if (m_holder) {
            m_holder->kill();
            m_holder->waitForFinished(3000);
            delete m_holder;
        }
    }

    // Empty once the service runs; otherwise why it cannot (for GTEST_SKIP).
    QString start() {
        const QString tree = QStringLiteral(TOVI_BINARY_DIR "/dns-services/") +
                             (m_kind == Kind::resolved ? QStringLiteral("systemd-resolved") : QStringLiteral("resolvconf"));
        QFile failed(tree + QStringLiteral("/.failed"));
        if (failed.open(QIODevice::ReadOnly))
            return QString::fromUtf8(failed.readAll()).trimmed();
        if (!QFileInfo::exists(tree + QStringLiteral("/.ready")))
            return tree + QStringLiteral(" is not unpacked (the CTest fixture does it; or run dnslab/fetch-services.sh)");
        for (const char *t : {"unshare", "nsenter", "getent"})
            if (tool(QString::fromLatin1(t)).isEmpty())
                return QStringLiteral("missing tool ") + QString::fromLatin1(t);
        m_holder = new QProcess;
        m_holder->setProcessChannelMode(QProcess::MergedChannels);
        // ip netns exec and unshare both exec: the pid is unshare's, which
        // stays in the lab's mount namespace while its child runs the lab.
        m_holder->start(tool("ip"), {"netns", "exec", m_lab.nsB, tool("unshare"), "--mount", "--propagation", "private",
                                     "--fork", "sh",
                                     QStringLiteral(TOVI_SOURCE_DIR "/tests/tunneld_e2e/dnslab/dns-lab.sh"),
                                     kindName(m_kind), tree, m_scratch});
        if (!m_holder->waitForStarted(5000))
            return QStringLiteral("could not start the lab");
        QByteArray out;
        waitUntil([&] {
            out += m_holder->readAll();
            return out.contains("ready\n") || out.contains("skip:") || m_holder->state() == QProcess::NotRunning;
        }, kStateTimeout);
        if (!out.contains("ready\n")) {
            const qsizetype at = out.indexOf("skip:");
            return at >= 0 ? QString::fromUtf8(out.mid(at + 5)).trimmed()
                           : QStringLiteral("the lab did not start: ") + QString::fromUtf8(out).trimmed();
        }
        m_pid = QString::number(m_holder->processId());
        return {};
    }

    // A command line prefix that runs a program in the lab.
    QStringList launcher() const { return {tool("nsenter"), "-t", m_pid, "-m", "-n", "--"}; }

    Cmd in(const QStringList &args, const QByteArray &input = {}, int timeoutMs = 30000) const {
        const QStringList l = launcher();
        return run(l.first(), l.mid(1) + args, input, timeoutMs);
    }

    QByteArray resolvConf() const { return in({"cat", "/etc/resolv.conf"}).out; }

    // `name` looked up as every program does (glibc, the lab's
    // /etc/resolv.conf): its IPv4 address, or empty.
    QString lookup(const QString &name) const {
        const Cmd c = in({"getent", "ahostsv4", name});
        return c.ok() ? QString::fromLatin1(c.out).section(QLatin1Char(' '), 0, 0).trimmed() : QString();
    }

    // Gives namespace B's link `ifname` the LAN's resolver and search domain,
    // as NetworkManager or a DHCP client does.
    bool setLanDns(const QString &ifname, const QString &server, const QString &domain) const {
        if (m_kind == Kind::resolved) {
            if (!in({"resolvectl", "dns", ifname, server}).ok() || !in({"resolvectl", "domain", ifname, domain}).ok())
                return false;
            // resolved uses a link only once the kernel calls it operational,
            // which for a fresh veth can lag its carrier by up to a second.
            return waitUntil([&] { return in({"resolvectl", "status", ifname}).out.contains("Current Scopes: DNS"); },
                             kStateTimeout);
        }
        // The name a DHCP client on a wired LAN would use.
        return in({"resolvconf", "-a", "eth0.dhclient"}, "nameserver " + server.toLatin1() + "\nsearch " + domain.toLatin1() + "\n")
            .ok();
    }

    // What the service is told about DNS, every link or record, for a
    // before-and-after comparison.
    QString state() const {
        if (m_kind == Kind::resolved) {
            QString s;
            for (const char *what : {"dns", "domain", "default-route"})
                s += QString::fromUtf8(in({"resolvectl", QString::fromLatin1(what)}).out);
            return s;
        }
        return QString::fromUtf8(in({"sh", "-c", "cd /run/resolvconf/interface && for f in *; do echo \"== $f\"; cat \"$f\"; done"}).out) +
               QString::fromUtf8(resolvConf());
    }

    // What the service holds for link `ifname`: servers and domains, one a line.
    QStringList linkServers(const QString &ifname) const { return linkList("dns", ifname); }
    QStringList linkDomains(const QString &ifname) const { return linkList("domain", ifname); }
    // Whether the link is a default route for lookups ("yes"/"no"; empty when unknown).
    QString linkDefaultRoute(const QString &ifname) const { return linkList("default-route", ifname).value(0); }

    // The servers of the lab's resolv.conf, in order.
    QStringList resolvConfServers() const {
        QStringList out;
        static const QRegularExpression re(QStringLiteral("^nameserver\\s+(\\S+)"), QRegularExpression::MultilineOption);
        auto it = re.globalMatch(QString::fromUtf8(resolvConf()));
        while (it.hasNext())
            out << it.next().captured(1);
        return out;
    }

    Kind kind() const { return m_kind; }

private:
    QStringList linkList(const char *what, const QString &ifname) const {
        // "Link 5 (tvt0): 198.19.0.53" / "Link 5 (tvt0): lab.test ~."
        const Cmd c = in({"resolvectl", QString::fromLatin1(what), ifname});
        if (!c.ok())
            return {};
        static const QRegularExpression space(QStringLiteral("\\s+"));
        return QString::fromUtf8(c.out).section(QLatin1String("):"), 1).split(space, Qt::SkipEmptyParts);
    }

    NetLab &m_lab;
    Kind m_kind;
    QString m_scratch;
    QProcess *m_holder = nullptr;
    QString m_pid;
};

// A DNS server in namespace A (lab-dns-responder): answers A queries for
// `name` with `answer`, NXDOMAIN for every other name (never anything for
// names ending in `silent`, when given), and records every question name it
// was asked and when.
class DnsResponder {
public:
    DnsResponder(NetLab &lab, const QString &listen, const QString &name, const QString &answer, const QString &silent = {}) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{"netns", "exec", lab.nsA, QStringLiteral(TOVI_DNS_RESPONDER), listen, name, answer};
        if (!silent.isEmpty())
            args << silent;
        m_process.start(tool("ip"), args);
        m_process.waitForStarted(5000);
        waitUntil([&] {
            m_out += m_process.readAllStandardOutput();
            return m_out.startsWith("ready\n") || m_process.state() == QProcess::NotRunning;
        }, 10);
        m_ready = m_out.startsWith("ready\n");
        m_out.remove(0, m_ready ? 6 : m_out.size());
    }
    ~DnsResponder() {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
    bool ready() const { return m_ready; }
    // Every question so far, in order, lower case.
    QStringList questions() {
        QStringList names;
        for (const Question &q : timedQuestions())
            names << q.name;
        return names;
    }
    struct Question {
        QString name;
        qint64 monotonicUs = 0; // when it came, CLOCK_MONOTONIC
    };
    QList<Question> timedQuestions() {
        // A lookup has returned by now, and the server prints before it answers.
        while (m_process.waitForReadyRead(100))
            m_out += m_process.readAllStandardOutput();
        m_out += m_process.readAllStandardOutput();
        QList<Question> out;
        for (const QString &line : QString::fromLatin1(m_out).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            out << Question{line.section(QLatin1Char(' '), 0, 0), line.section(QLatin1Char(' '), 1, 1).toLongLong()};
        return out;
    }
    // The questions asked since the last call of asked().
    QStringList asked() {
        const QStringList all = questions();
        const QStringList fresh = all.mid(m_seen);
        m_seen = all.size();
        return fresh;
    }

private:
    QProcess m_process;
    QByteArray m_out;
    bool m_ready = false;
    qsizetype m_seen = 0;
};

} // namespace tovi::netlab
