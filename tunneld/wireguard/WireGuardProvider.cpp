#include "wireguard/WireGuardProvider.h"

#include "Dns.h"
#include "Exec.h"
#include "Journal.h"
#include "RouteRules.h"
#include "StartTrace.h"
#include "base/Clock.h"
#include "platform/SystemLog.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringDecoder>
#include <QtEndian>
#include <qcoro/qcorosignal.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovi::tunneld {

TOVI_TUNNELD_PROVIDER(WireGuardProvider)

namespace {

Error wgError(wgerr::Code code, const QString &message) {
    return Error(QString::fromLatin1(wgerr::domain), code, message, QStringLiteral("WireGuardError"));
}

void logLine(LogType type, const QString &text) { SystemLog::shared().write(QStringLiteral("app"), type, text); }

bool isV6(const QString &cidr) { return cidr.contains(QLatin1Char(':')); }

// An address with its prefix and nothing else, so that it can go into an
// `ip -batch` line as one word.
bool isPlainCidr(const QString &cidr) {
    if (cidr.isEmpty())
        return false;
    for (const QChar c : cidr)
        if (!(c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) || (c >= QLatin1Char('A') && c <= QLatin1Char('F')) ||
              c == QLatin1Char('.') || c == QLatin1Char(':') || c == QLatin1Char('/')))
            return false;
    return true;
}

// iproute2 words an address that is already on the link either way,
// depending on its version and the family.
bool saysAlreadyThere(const QByteArray &err) {
    return err.contains("File exists") || err.contains("Address already assigned");
}

// Whether every failure `ip -force -batch` reported was "already there".
bool onlyAlreadyThere(const QByteArray &err) {
    bool any = false;
    for (const QByteArray &line : err.split('\n')) {
        const QByteArray l = line.trimmed();
        if (l.isEmpty() || l.startsWith("Command failed"))
            continue;
        if (!saysAlreadyThere(l))
            return false;
        any = true;
    }
    return any;
}

// When kernel WireGuard was last found missing ("Unknown device type"), on
// the monotonic clock; a later start skips the attempt for a while, which
// saves a tool run on every start of a machine without the module.
double kernelMissingAt = -1;
constexpr double kKernelRecheckSeconds = 300;

bool kernelKnownMissing() {
    if (kernelMissingAt < 0)
        return false;
    if (QFileInfo::exists(QStringLiteral("/sys/module/wireguard"))
        || Clock::shared().monotonicSeconds() - kernelMissingAt > kKernelRecheckSeconds) {
        kernelMissingAt = -1;
        return false;
    }
    return true;
}

QString uapiSocket(const QString &ifname) { return QStringLiteral("/var/run/wireguard/") + ifname + QStringLiteral(".sock"); }

// A killed wireguard-go leaves its control socket behind, and a new helper's
// socket would then seem to be there before the helper is up. Nothing answers
// on a stale one; a live helper's is left alone.
void removeStaleSocket(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un addr{};
    if (name.size() >= qsizetype(sizeof addr.sun_path) || !QFileInfo::exists(path))
        return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const bool refused = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    if (refused)
        QFile::remove(path);
}

// wg-quick's first table number for a default route.
constexpr quint32 kFirstTable = 51820;

} // namespace

// ---- provider

WireGuardProvider::WireGuardProvider(const DaemonOptions &options) : m_options(options) {}

bool WireGuardProvider::isAvailable(QString *why) const {
    QStringList missing;
    for (const char *tool : {"wg", "ip"})
        if (findTool(QString::fromLatin1(tool)).isEmpty())
            missing << QString::fromLatin1(tool);
    if (m_options.wireguardBackend == QLatin1String("userspace") && findTool(QStringLiteral("wireguard-go")).isEmpty())
        missing << QStringLiteral("wireguard-go");
    if (m_options.wireguardBackend == QLatin1String("auto") && findTool(QStringLiteral("wireguard-go")).isEmpty() &&
        !QFileInfo::exists(QStringLiteral("/sys/module/wireguard")))
        missing << QStringLiteral("wireguard-go or the wireguard kernel module");
    if (why && !missing.isEmpty())
        *why = QStringLiteral("missing ") + missing.join(QStringLiteral(", "));
    return missing.isEmpty();
}

std::optional<Error> WireGuardProvider::validate(const TunnelProviderProtocol &protocol) const {
    const std::optional<QString> text = protocol.providerString(QStringLiteral("wgConfig"));
    if (!text)
        return vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("The WireGuard configuration is missing"));
    const auto parsed = WireGuardConfig::parse(*text);
    if (!parsed.ok())
        return vpnerr::make(vpnerr::configurationInvalid,
                            QStringLiteral("Invalid WireGuard configuration: ") + parsed.error.message);
    const WireGuardInterface &itf = parsed.config->interface;
    auto refuse = [](const QString &why) {
        return vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("Invalid WireGuard configuration: ") + why);
    };
    // The mark is how the daemon keeps a full tunnel's own packets out of it.
    if (itf.fwMark)
        return refuse(QStringLiteral("FwMark is chosen by the tunnel service; remove it"));
    bool numbered = false;
    const quint64 table = itf.table.toULongLong(&numbered);
    if (numbered && (table >= 253 && table <= 255))
        return refuse(QStringLiteral("Table %1 is one of the system's own routing tables").arg(table));
    if (itf.mtu && *itf.mtu < 1280)
        for (const QString &a : itf.addresses)
            if (isV6(a))
                return refuse(QStringLiteral("MTU %1 is too small for the IPv6 address %2; IPv6 needs at least 1280")
                                  .arg(*itf.mtu)
                                  .arg(a));
    return std::nullopt;
}

Provider::NetworkClaim WireGuardProvider::claim(const TunnelProviderProtocol &protocol) const {
    NetworkClaim c;
    const auto parsed = WireGuardConfig::parse(protocol.providerString(QStringLiteral("wgConfig")).value_or(QString()));
    if (!parsed.ok())
        return c;
    const WireGuardInterface &itf = parsed.config->interface;
    const bool autoTable = itf.table.isEmpty() || itf.table == QLatin1String("auto");
    QStringList prefixes;
    for (const WireGuardPeer &p : parsed.config->peers)
        prefixes += p.allowedIPs;
    // Routes in the main table that outrank another tunnel's default route
    // take it over as surely as a /0 does.
    c.defaultRoute = autoTable && routerules::claimsDefaultRoute(prefixes);
    if (autoTable)
        for (const QString &p : std::as_const(prefixes))
            if (!routerules::claimsDefaultRoute({p}))
                c.routes << p;
    c.addresses = itf.addresses;
    c.resolver = !itf.dnsServers.isEmpty() || !itf.dnsSearch.isEmpty();
    bool numbered = false;
    const quint32 table = itf.table.toUInt(&numbered);
    c.table = numbered ? table : 0;
    return c;
}

std::unique_ptr<ProviderSession> WireGuardProvider::createSession(const SessionParams &params) {
    return std::make_unique<WireGuardSession>(m_options, params);
}

// ---- replies

QList<WireGuardSession::PeerStats> WireGuardSession::parseDump(const QByteArray &dump) {
    QList<PeerStats> peers;
    const QList<QByteArray> lines = dump.split('\n');
    // The first line describes the interface (and carries its private key).
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].split('\t');
        if (f.size() < 8)
            continue;
        PeerStats p;
        p.publicKey = QString::fromLatin1(f[0]);
        if (f[2] != "(none)")
            p.endpoint = QString::fromLatin1(f[2]);
        if (f[3] != "(none)")
            p.allowedIPs = QString::fromLatin1(f[3]).split(QLatin1Char(','), Qt::SkipEmptyParts);
        p.handshake = f[4].toLongLong();
        p.rx = f[5].toULongLong();
        p.tx = f[6].toULongLong();
        p.keepalive = f[7] == "off" ? 0 : f[7].toInt();
        peers.append(p);
    }
    return peers;
}

QByteArray WireGuardSession::countersReply(const QUuid &epoch, quint64 rx, quint64 tx) {
    QByteArray out = epoch.toRfc4122();
    out.resize(32);
    qToLittleEndian<quint64>(rx, out.data() + 16);
    qToLittleEndian<quint64>(tx, out.data() + 24);
    return out;
}

QByteArray WireGuardSession::runtimeReply(const QUuid &epoch, const QList<PeerStats> &peers) {
    QByteArray out = "tovi_counter_epoch=" + epoch.toString(QUuid::WithoutBraces).toUpper().toLatin1() + "\n";
    for (const PeerStats &p : peers) {
        const QString hex = wireguard::keyToHex(p.publicKey);
        if (hex.isEmpty())
            continue;
        out += "public_key=" + hex.toLatin1() + "\n";
        if (!p.endpoint.isEmpty())
            out += "endpoint=" + p.endpoint.toLatin1() + "\n";
        out += "last_handshake_time_sec=" + QByteArray::number(p.handshake) + "\n";
        out += "last_handshake_time_nsec=0\n";
        out += "rx_bytes=" + QByteArray::number(p.rx) + "\n";
        out += "tx_bytes=" + QByteArray::number(p.tx) + "\n";
        out += "persistent_keepalive_interval=" + QByteArray::number(p.keepalive) + "\n";
        for (const QString &a : p.allowedIPs)
            out += "allowed_ip=" + a.toLatin1() + "\n";
    }
    return out;
}

std::optional<TunnelProviderProtocol> WireGuardProvider::updateFromMessage(const TunnelProviderProtocol &current,
                                                                           const QByteArray &message) const {
    if (!message.startsWith('\x03'))
        return std::nullopt;
    TunnelProviderProtocol updated = current;
    updated.providerConfiguration.insert(QStringLiteral("wgConfig"), QString::fromUtf8(message.mid(1)));
    return updated;
}

std::optional<QByteArray> WireGuardProvider::refusalReply(const QByteArray &message, const QString &why) const {
    // A refused update answers like one the tunnel refused itself.
    if (!message.startsWith('\x03'))
        return std::nullopt;
    return QByteArray(1, '\x00') + why.toUtf8();
}

QString WireGuardSession::onLinkElsewhere(const QStringList &addresses, const QString &ownInterface) {
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    QString found;
    for (const QString &cidr : addresses) {
        const QHostAddress mine(cidr.section(QLatin1Char('/'), 0, 0));
        for (ifaddrs *i = list; i && found.isEmpty(); i = i->ifa_next) {
            if (!i->ifa_addr || !i->ifa_netmask || QString::fromLocal8Bit(i->ifa_name) == ownInterface)
                continue;
            const int family = i->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6)
                continue;
            const QHostAddress theirs(i->ifa_addr);
            const QHostAddress mask(i->ifa_netmask);
            if (theirs.protocol() != mine.protocol() || theirs.isLinkLocal())
                continue;
            int prefix = 0;
            if (family == AF_INET) {
                prefix = std::popcount(mask.toIPv4Address());
            } else {
                const Q_IPV6ADDR m = mask.toIPv6Address();
                for (int b = 0; b < 16; ++b)
                    prefix += std::popcount(quint32(m[b]));
            }
            if (mine.isInSubnet(theirs, prefix))
                found = QStringLiteral("%1 on %2").arg(mine.toString(), QString::fromLocal8Bit(i->ifa_name));
        }
        if (!found.isEmpty())
            break;
    }
    ::freeifaddrs(list);
    return found;
}

QList<WireGuardSession::PlannedRoute> WireGuardSession::plannedRoutes(const WireGuardConfig &cfg) {
    QList<QStringList> peerRoutes;
    for (const WireGuardPeer &p : cfg.peers)
        peerRoutes.append(p.allowedIPs);
    const QList<QStringList> sources = routerules::routeSources(peerRoutes, cfg.interface.addresses);
    QList<PlannedRoute> out;
    for (qsizetype i = 0; i < peerRoutes.size(); ++i)
        for (qsizetype j = 0; j < peerRoutes[i].size(); ++j) {
            const QString n = wireguard::networkOf(peerRoutes[i][j]);
            if (n.isEmpty())
                continue;
            auto same = std::find_if(out.begin(), out.end(), [&](const PlannedRoute &r) { return r.network == n; });
            // `wg` gives a prefix listed twice to the later peer.
            if (same != out.end())
                same->source = sources[i][j];
            else
                out.append(PlannedRoute{n, sources[i][j]});
        }
    // Most specific first, as wg-quick does.
    std::stable_sort(out.begin(), out.end(), [](const PlannedRoute &a, const PlannedRoute &b) {
        return a.network.section(QLatin1Char('/'), 1).toInt() > b.network.section(QLatin1Char('/'), 1).toInt();
    });
    return out;
}

// ---- session

WireGuardSession::WireGuardSession(const DaemonOptions &options, SessionParams params)
    : m_options(options), m_params(std::move(params)), m_if(m_params.interfaceName),
      m_epoch(QUuid::createUuid()) {}

WireGuardSession::~WireGuardSession() {
    if (!isFinished())
        syncTeardown();
}

void WireGuardSession::start() { bringUp(); }

QByteArray WireGuardSession::setconfText(const WireGuardConfig &cfg) const {
    WireGuardConfig effective = cfg;
    // The default route relies on our mark; a live update must keep it.
    if (!effective.interface.fwMark && m_default.table != 0)
        effective.interface.fwMark = m_default.table;
    return effective.toWgSetconf();
}

QCoro::Task<std::optional<Error>> WireGuardSession::ipCommand(const QStringList &args, bool tolerateExists) {
    const ExecResult r = co_await exec(QStringLiteral("ip"), args);
    if (r.ok())
        co_return std::nullopt;
    if (tolerateExists && saysAlreadyThere(r.err))
        co_return std::nullopt;
    co_return wgError(wgerr::setupFailed, r.describe(QStringLiteral("ip ") + args.value(0) + QLatin1Char(' ') + args.value(1)));
}

void WireGuardSession::recordChanges() const {
    QJsonObject o;
    o.insert(QStringLiteral("kind"), QStringLiteral("wireguard"));
    o.insert(QStringLiteral("interface"), m_if);
    if (!m_kernel)
        o.insert(QStringLiteral("socket"), uapiSocket(m_if));
    QJsonArray undo;
    for (const QStringList &args : m_undo)
        undo.append(QJsonArray::fromStringList(args));
    o.insert(QStringLiteral("undo"), undo);
    Journal::write(journalKey(), o);
}

QCoro::Task<std::optional<Error>> WireGuardSession::createInterface() {
    QPointer<WireGuardSession> self(this);
    // Recorded before the interface exists, so a crash at any point after
    // leaves a note of what to remove.
    recordChanges();
    const QString mode = m_options.wireguardBackend;
    if (mode == QLatin1String("kernel") || (mode != QLatin1String("userspace") && !kernelKnownMissing())) {
        const QStringList args{QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("dev"), m_if,
                               QStringLiteral("type"), QStringLiteral("wireguard")};
        const ExecResult r = co_await exec(QStringLiteral("ip"), args);
        if (!self)
            co_return std::nullopt;
        if (r.ok()) {
            kernelMissingAt = -1;
            m_kernel = true;
            m_linkCreated = true;
            recordChanges();
            co_return std::nullopt;
        }
        if (mode == QLatin1String("kernel"))
            co_return wgError(wgerr::interfaceFailed, QStringLiteral("Kernel WireGuard is required (--wireguard kernel): ") +
                                                          r.describe(QStringLiteral("ip link add")));
        if (r.err.contains("Unknown device type"))
            kernelMissingAt = Clock::shared().monotonicSeconds();
    }
    const QString tool = findTool(QStringLiteral("wireguard-go"));
    if (tool.isEmpty())
        co_return wgError(wgerr::interfaceFailed, QStringLiteral("Neither kernel WireGuard nor wireguard-go is available"));
    removeStaleSocket(uapiSocket(m_if));
    m_helper = new QProcess(this);
    m_helper->setProgram(tool);
    m_helper->setArguments({QStringLiteral("-f"), m_if});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WG_PROCESS_FOREGROUND"), QStringLiteral("1"));
    m_helper->setProcessEnvironment(env);
    m_helper->setStandardOutputFile(QProcess::nullDevice());
    m_helper->setStandardErrorFile(QProcess::nullDevice());
    dieWithParent(*m_helper);
    connect(m_helper, &QProcess::finished, this, [this] {
        if (m_stopping || isFinished())
            return;
        logLine(LogType::Error, QStringLiteral("wireguard-go for %1 exited").arg(m_if));
        m_stopping = true;
        tearDown(wgError(wgerr::helperExited, QStringLiteral("The WireGuard helper process exited")));
    });
    m_helper->start();
    if (!m_helper->waitForStarted(5000))
        co_return wgError(wgerr::interfaceFailed, QStringLiteral("wireguard-go could not be started"));
    m_linkCreated = true;
    // Up when its control socket is there, usually within some 10 ms: looked
    // for often at first, so the wait does not round a start up by a long
    // step, then less often, for 5 s in all.
    const double waitStart = Clock::shared().monotonicSeconds();
    for (;;) {
        if (QFileInfo::exists(uapiSocket(m_if)))
            co_return std::nullopt;
        const double waited = Clock::shared().monotonicSeconds() - waitStart;
        if (waited >= 5)
            break;
        co_await Clock::shared().sleep(waited < 0.25 ? 0.002 : 0.025);
        if (!self || aborted() || !m_helper || m_helper->state() == QProcess::NotRunning)
            co_return wgError(wgerr::interfaceFailed, QStringLiteral("wireguard-go ended before its interface was up"));
    }
    co_return wgError(wgerr::interfaceFailed, QStringLiteral("wireguard-go did not bring its interface up"));
}

QCoro::Task<std::optional<Error>> WireGuardSession::applyAddresses(const QStringList &oldList, const QStringList &newList) {
    QPointer<WireGuardSession> self(this);
    for (const QString &a : oldList) {
        if (newList.contains(a))
            continue;
        const QStringList args{isV6(a) ? QStringLiteral("-6") : QStringLiteral("-4"), QStringLiteral("address"),
                               QStringLiteral("del"), a, QStringLiteral("dev"), m_if};
        co_await exec(QStringLiteral("ip"), args);
        if (!self)
            co_return std::nullopt;
    }
    for (const QString &a : newList) {
        if (oldList.contains(a))
            continue;
        const QStringList args{isV6(a) ? QStringLiteral("-6") : QStringLiteral("-4"), QStringLiteral("address"),
                               QStringLiteral("add"), a, QStringLiteral("dev"), m_if};
        auto e = co_await ipCommand(args, true);
        if (!self)
            co_return std::nullopt;
        if (e)
            co_return e;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<Error>> WireGuardSession::removeRoutes() {
    QPointer<WireGuardSession> self(this);
    // Only what this session added, newest first.
    while (!m_undo.isEmpty()) {
        const QStringList args = m_undo.takeLast();
        co_await exec(QStringLiteral("ip"), args);
        if (!self)
            co_return std::nullopt;
        recordChanges();
    }
    m_routes.clear();
    m_default = DefaultRoute{};
    co_return std::nullopt;
}

// Adds with `ip <add>` and remembers how to take it back. What exists
// already belongs to someone else: it is left alone, now and at the end.
//
// Write-ahead: the undo entries of the whole batch are on disk before the
// first add runs, so a crash at any point leaves nothing unrecorded; the
// journal is written again only for the entries that turn out not to be ours.
QCoro::Task<std::optional<Error>> WireGuardSession::addOwned(QList<OwnedChange> batch) {
    QPointer<WireGuardSession> self(this);
    if (batch.isEmpty())
        co_return std::nullopt;
    const qsizetype first = m_undo.size();
    for (const OwnedChange &c : std::as_const(batch))
        m_undo.append(c.undo);
    recordChanges();
    QList<qsizetype> notOurs;
    std::optional<Error> error;
    qsizetype i = 0;
    for (; i < batch.size(); ++i) {
        const QStringList &args = batch[i].add;
        const ExecResult r = co_await exec(QStringLiteral("ip"), args);
        if (!self)
            co_return std::nullopt;
        if (r.ok())
            continue;
        notOurs << i;
        if (r.err.contains("File exists")) {
            if (batch[i].existed)
                *batch[i].existed = true;
            logLine(LogType::Default, QStringLiteral("%1: kept what was there (%2)").arg(m_if, args.mid(0, 4).join(QLatin1Char(' '))));
            continue;
        }
        error = wgError(wgerr::setupFailed, r.describe(QStringLiteral("ip ") + args.value(1) + QLatin1Char(' ') + args.value(2)));
        break;
    }
    // Nothing was added for these: taking them back would remove another's.
    for (qsizetype j = i + 1; j < batch.size(); ++j)
        notOurs << j;
    for (auto it = notOurs.crbegin(); it != notOurs.crend(); ++it)
        m_undo.removeAt(first + *it);
    if (!notOurs.isEmpty())
        recordChanges();
    co_return error;
}

QCoro::Task<std::optional<Error>> WireGuardSession::applyRoutes(const WireGuardConfig &cfg) {
    QPointer<WireGuardSession> self(this);
    const QString tableSetting = cfg.interface.table;
    if (tableSetting == QLatin1String("off"))
        co_return std::nullopt;
    const bool autoTable = tableSetting.isEmpty() || tableSetting == QLatin1String("auto");

    if (!autoTable) {
        // A table given by number must be free: its routes are ours alone.
        const QStringList families{QStringLiteral("-4"), QStringLiteral("-6")};
        for (const QString &fam : families) {
            const QStringList show{fam, QStringLiteral("route"), QStringLiteral("show"),
                                   QStringLiteral("table"), tableSetting};
            const ExecResult r = co_await exec(QStringLiteral("ip"), show);
            if (!self)
                co_return std::nullopt;
            if (r.ok() && !r.out.trimmed().isEmpty())
                co_return wgError(wgerr::setupFailed, QStringLiteral("Routing table %1 is already in use").arg(tableSetting));
        }
    }

    QList<OwnedChange> batch;
    QList<Route> planned;     // the plain routes of the batch
    QList<qsizetype> plannedAt; // where each planned route is in the batch
    for (const PlannedRoute &planRoute : plannedRoutes(cfg)) {
        const QString &c = planRoute.network;
        // Several addresses on the interface: each peer sees the one it knows.
        const QStringList source = planRoute.source.isEmpty() ? QStringList()
                                                              : QStringList{QStringLiteral("src"), planRoute.source};
        const bool isDefault = c.endsWith(QLatin1String("/0"));
        if (autoTable && isDefault) {
            // The endpoint must stay reachable outside the tunnel: everything
            // without our mark goes to our table, and the main table keeps
            // its more specific routes (suppress_prefixlength 0).
            if (m_default.table == 0) {
                quint32 table = kFirstTable;
                for (;; ++table) {
                    const QStringList show4{QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("show"),
                                            QStringLiteral("table"), QString::number(table)};
                    const QStringList show6{QStringLiteral("-6"), QStringLiteral("route"), QStringLiteral("show"),
                                            QStringLiteral("table"), QString::number(table)};
                    const ExecResult a = co_await exec(QStringLiteral("ip"), show4);
                    const ExecResult b = co_await exec(QStringLiteral("ip"), show6);
                    if (!self)
                        co_return std::nullopt;
                    if (a.out.trimmed().isEmpty() && b.out.trimmed().isEmpty())
                        break;
                }
                m_default.table = table;
                const QStringList args{QStringLiteral("set"), m_if, QStringLiteral("fwmark"), QString::number(table)};
                const ExecResult r = co_await exec(QStringLiteral("wg"), args);
                if (!self)
                    co_return std::nullopt;
                if (!r.ok())
                    co_return wgError(wgerr::setupFailed, r.describe(QStringLiteral("wg set fwmark")));
            }
            const bool v6 = isV6(c);
            if (v6 ? m_default.v6 : m_default.v4)
                continue;
            const QString fam = v6 ? QStringLiteral("-6") : QStringLiteral("-4");
            const QString table = QString::number(m_default.table);
            auto cmd = [&](const QString &verb, const QStringList &rest) {
                return QStringList{fam, rest.first(), verb} + rest.mid(1);
            };
            const QStringList route =
                QStringList{QStringLiteral("route"), c, QStringLiteral("dev"), m_if, QStringLiteral("table"), table} + source;
            const QStringList rule1{QStringLiteral("rule"), QStringLiteral("not"), QStringLiteral("fwmark"), table,
                                    QStringLiteral("table"), table};
            const QStringList rule2{QStringLiteral("rule"), QStringLiteral("table"), QStringLiteral("main"),
                                    QStringLiteral("suppress_prefixlength"), QStringLiteral("0")};
            (v6 ? m_default.v6 : m_default.v4) = true;
            const QString addVerb = QStringLiteral("add");
            const QString delVerb = QStringLiteral("del");
            for (const QStringList &what : {route, rule1, rule2})
                batch.append(OwnedChange{cmd(addVerb, what), cmd(delVerb, what), nullptr});
            if (!v6) {
                QFile f(QStringLiteral("/proc/sys/net/ipv4/conf/all/src_valid_mark"));
                if (f.open(QIODevice::WriteOnly))
                    f.write("1\n");
            }
            continue;
        }
        const Route r{c, autoTable ? QString() : tableSetting};
        if (m_routes.contains(r))
            continue;
        QStringList rest{c, QStringLiteral("dev"), m_if};
        if (!r.table.isEmpty())
            rest << QStringLiteral("table") << r.table;
        rest += source;
        const QString fam = isV6(c) ? QStringLiteral("-6") : QStringLiteral("-4");
        const QStringList add = QStringList{fam, QStringLiteral("route"), QStringLiteral("add")} + rest;
        const QStringList del = QStringList{fam, QStringLiteral("route"), QStringLiteral("del")} + rest;
        planned.append(r);
        batch.append(OwnedChange{add, del, nullptr});
        plannedAt.append(batch.size() - 1);
    }
    // Stable storage for the "existed" answers while the batch runs.
    auto flags = std::make_unique<bool[]>(size_t(std::max<qsizetype>(1, planned.size())));
    for (qsizetype k = 0; k < plannedAt.size(); ++k) {
        flags[size_t(k)] = false;
        batch[plannedAt[k]].existed = &flags[size_t(k)];
    }
    auto e = co_await addOwned(batch);
    if (!self)
        co_return std::nullopt;
    for (qsizetype k = 0; k < planned.size(); ++k)
        if (!flags[size_t(k)])
            m_routes.append(planned[k]);
    co_return e;
}

QCoro::Task<void> WireGuardSession::bringUp() {
    QPointer<WireGuardSession> self(this);
    StartTrace trace(QStringLiteral("start ") + m_if);
    setState(SessionState::connecting);
    auto fail = [this](const Error &e) { m_stopping = true; tearDown(e); };

    const auto parsed = WireGuardConfig::parse(m_params.protocol.providerString(QStringLiteral("wgConfig")).value_or(QString()));
    if (!parsed.ok()) {
        fail(wgError(wgerr::configurationInvalid, QStringLiteral("Invalid WireGuard configuration: ") + parsed.error.message));
        co_return;
    }
    m_config = *parsed.config;
    if (m_config.interface.privateKey.isEmpty()) {
        fail(wgError(wgerr::configurationInvalid, QStringLiteral("The WireGuard configuration has no private key")));
        co_return;
    }
    if (m_if.isEmpty()) {
        fail(wgError(wgerr::interfaceFailed, QStringLiteral("No interface name was given")));
        co_return;
    }
    // Another network's address would take that network's traffic.
    const QString taken = onLinkElsewhere(m_config.interface.addresses, m_if);
    if (!taken.isEmpty()) {
        fail(wgError(wgerr::configurationInvalid, QStringLiteral("The address %1 is already in use on this computer's network").arg(taken)));
        co_return;
    }

    trace.mark(QStringLiteral("configuration read and checked"));
    if (auto e = co_await createInterface()) {
        if (self && !isFinished())
            fail(*e);
        co_return;
    }
    if (!self || aborted())
        co_return;
    trace.mark(m_kernel ? QStringLiteral("kernel interface created") : QStringLiteral("wireguard-go interface up"));

    // Keys travel on stdin only.
    const QStringList setconfArgs{QStringLiteral("setconf"), m_if, QStringLiteral("/dev/stdin")};
    const ExecResult set = co_await exec(QStringLiteral("wg"), setconfArgs, setconfText(m_config));
    if (!self || aborted())
        co_return;
    if (!set.ok()) {
        fail(wgError(wgerr::setupFailed, set.describe(QStringLiteral("wg setconf"))));
        co_return;
    }
    trace.mark(QStringLiteral("wg setconf"));
    // One `ip` run for the addresses and the link: a start spends most of its
    // time starting tools, and the interface is new, so nothing is undone here.
    QByteArray batch;
    for (const QString &a : m_config.interface.addresses) {
        if (!isPlainCidr(a)) {
            fail(wgError(wgerr::configurationInvalid, QStringLiteral("Invalid interface address: ") + a));
            co_return;
        }
        batch += "address add " + a.toLatin1() + " dev " + m_if.toLatin1() + '\n';
    }
    batch += "link set mtu " + QByteArray::number(m_config.interface.mtu.value_or(1420)) + " up dev " + m_if.toLatin1() + '\n';
    // -force goes on after an address that is already there, as a lone
    // `ip address add` of it would be taken.
    const QStringList batchArgs{QStringLiteral("-force"), QStringLiteral("-batch"), QStringLiteral("-")};
    const ExecResult up = co_await exec(QStringLiteral("ip"), batchArgs, batch);
    if (!self || aborted())
        co_return;
    if (!up.ok() && !onlyAlreadyThere(up.err)) {
        fail(wgError(wgerr::setupFailed, up.describe(QStringLiteral("ip address/link"))));
        co_return;
    }
    trace.mark(QStringLiteral("addresses and link up"));
    if (auto e = co_await applyRoutes(m_config)) {
        if (self && !aborted())
            fail(*e);
        co_return;
    }
    if (!self || aborted())
        co_return;
    trace.mark(QStringLiteral("routes and rules"));
    if (!m_config.interface.dnsServers.isEmpty() || !m_config.interface.dnsSearch.isEmpty()) {
        m_dnsApplied = true;
        if (auto e = co_await Dns::apply(m_if, m_config.interface.dnsServers, m_config.interface.dnsSearch,
                                           m_config.routesDefault())) {
            if (self && !aborted())
                fail(*e);
            co_return;
        }
        if (!self || aborted())
            co_return;
        trace.mark(QStringLiteral("resolver"));
    }
    m_up = true;
    logLine(LogType::Info, QStringLiteral("WireGuard interface %1 is up (%2)")
                               .arg(m_if, m_kernel ? QStringLiteral("kernel") : QStringLiteral("wireguard-go")));
    setState(SessionState::connected);
    trace.mark(QStringLiteral("connected"));
    if (m_kernel)
        watchKernelLink(::if_nametoindex(QFile::encodeName(m_if).constData()));
}

// A kernel interface has no helper process whose exit would tell that it is
// gone: an `ip link del` from outside is noticed here, so that the tunnel
// ends (and On-Demand brings it back) instead of staying "connected".
QCoro::Task<void> WireGuardSession::watchKernelLink(unsigned index) {
    QPointer<WireGuardSession> self(this);
    const QByteArray name = QFile::encodeName(m_if);
    while (self && !aborted()) {
        // Same name, other index: someone else's interface in its place.
        if (index == 0 || ::if_nametoindex(name.constData()) != index) {
            logLine(LogType::Error, QStringLiteral("WireGuard interface %1 was removed").arg(m_if));
            m_linkCreated = false;
            m_stopping = true;
            tearDown(wgError(wgerr::interfaceFailed, QStringLiteral("The WireGuard interface was removed")));
            co_return;
        }
        co_await Clock::shared().sleep(1.0);
    }
}

QCoro::Task<void> WireGuardSession::tearDown(std::optional<Error> error) {
    QPointer<WireGuardSession> self(this);
    m_stopping = true;
    m_up = false;
    setState(SessionState::disconnecting);
    if (m_dnsApplied) {
        // Still set while the revert runs: a session destroyed meanwhile
        // (the daemon's shutdown grace ran out) reverts at once instead.
        co_await Dns::revert(m_if);
        if (!self)
            co_return;
        m_dnsApplied = false;
    }
    co_await removeRoutes();
    if (!self)
        co_return;
    if (m_helper && m_helper->state() != QProcess::NotRunning) {
        m_helper->terminate();
        if (m_helper->state() != QProcess::NotRunning)
            co_await qCoro(m_helper, &QProcess::finished, std::chrono::milliseconds(2000));
        if (!self)
            co_return;
        if (m_helper->state() != QProcess::NotRunning) {
            m_helper->kill();
            m_helper->waitForFinished(1000);
        }
    }
    if (m_linkCreated && QFileInfo::exists(QStringLiteral("/sys/class/net/") + m_if)) {
        const QStringList args{QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("dev"), m_if};
        co_await exec(QStringLiteral("ip"), args);
        if (!self)
            co_return;
    }
    m_linkCreated = false;
    Journal::remove(journalKey());
    finish(std::move(error));
}

void WireGuardSession::syncTeardown() {
    m_stopping = true;
    m_up = false;
    if (m_dnsApplied) {
        m_dnsApplied = false;
        Dns::revertNow(m_if);
    }
    const QString ip = findTool(QStringLiteral("ip"));
    while (!m_undo.isEmpty())
        QProcess::execute(ip, m_undo.takeLast());
    m_default = DefaultRoute{};
    m_routes.clear();
    if (m_helper) {
        m_helper->disconnect(this);
        if (m_helper->state() != QProcess::NotRunning) {
            m_helper->kill();
            m_helper->waitForFinished(2000);
        }
    }
    if (m_linkCreated && QFileInfo::exists(QStringLiteral("/sys/class/net/") + m_if))
        QProcess::execute(ip, {QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("dev"), m_if});
    m_linkCreated = false;
    Journal::remove(journalKey());
}

void WireGuardSession::stop() {
    if (m_stopping || isFinished())
        return;
    m_stopping = true;
    tearDown(std::nullopt);
}

void WireGuardSession::kill() {
    if (isFinished())
        return;
    syncTeardown();
    finish(std::nullopt);
}

// ---- messages

void WireGuardSession::handleMessage(const QByteArray &message, ReplyHandler reply) {
    if (message.isEmpty()) {
        reply(QByteArray());
        return;
    }
    const char kind = message.at(0);
    if ((kind == 0x01 || kind == 0x02) && message.size() == 1) {
        if (!m_up || aborted()) {
            reply(std::nullopt);
            return;
        }
        handleCounters(std::move(reply), kind == 0x02);
        return;
    }
    if (kind == 0x03) {
        handleUpdate(message.mid(1), std::move(reply));
        return;
    }
    reply(QByteArray());
}

QCoro::Task<void> WireGuardSession::handleCounters(ReplyHandler reply, bool text) {
    QPointer<WireGuardSession> self(this);
    const QStringList args{QStringLiteral("show"), m_if, QStringLiteral("dump")};
    const ExecResult r = co_await exec(QStringLiteral("wg"), args, {}, 5000);
    if (!self || !r.ok()) {
        reply(std::nullopt);
        co_return;
    }
    const QList<PeerStats> peers = parseDump(r.out);
    quint64 rx = 0;
    quint64 tx = 0;
    bool wentBack = false;
    for (const PeerStats &p : peers) {
        rx += p.rx;
        tx += p.tx;
        auto it = m_lastPeer.constFind(p.publicKey);
        if (it != m_lastPeer.constEnd() && (p.rx < it->first || p.tx < it->second))
            wentBack = true;
        m_lastPeer.insert(p.publicKey, {p.rx, p.tx});
    }
    if (rx < m_lastRx || tx < m_lastTx || wentBack)
        m_epoch = QUuid::createUuid();
    m_lastRx = rx;
    m_lastTx = tx;
    reply(text ? runtimeReply(m_epoch, peers) : countersReply(m_epoch, rx, tx));
}

QCoro::Task<void> WireGuardSession::handleUpdate(QByteArray text, ReplyHandler reply) {
    QPointer<WireGuardSession> self(this);
    auto refuse = [&reply](const QString &why) { reply(QByteArray(1, '\x00') + why.toUtf8()); };
    QStringDecoder dec(QStringDecoder::Utf8);
    const QString configText = dec.decode(text);
    if (dec.hasError()) {
        refuse(QStringLiteral("The configuration is not UTF-8 text"));
        co_return;
    }
    if (!m_up || aborted()) {
        refuse(QStringLiteral("The tunnel is not up"));
        co_return;
    }
    if (m_updating) {
        refuse(QStringLiteral("Another configuration update is in progress"));
        co_return;
    }
    const auto parsed = WireGuardConfig::parse(configText);
    if (!parsed.ok()) {
        refuse(parsed.error.message);
        co_return;
    }
    WireGuardConfig next = *parsed.config;
    if (next.interface.privateKey.isEmpty())
        next.interface.privateKey = m_config.interface.privateKey;

    m_updating = true;
    const WireGuardConfig previous = m_config;
    auto done = [&](const std::optional<Error> &e) {
        if (self)
            self->m_updating = false;
        if (e)
            refuse(e->message());
        else
            reply(QByteArray(1, '\x01'));
    };

    // Routes first come down, so no packet follows a route to a removed peer.
    // A source follows the addresses as much as the routes: a member that
    // comes or goes can move another's.
    auto routeSet = [](const WireGuardConfig &c) {
        QStringList out;
        for (const PlannedRoute &r : plannedRoutes(c))
            out << r.network + QLatin1Char(' ') + r.source;
        out.sort();
        return out;
    };
    const bool routesChanged = routeSet(previous) != routeSet(next) ||
                               previous.interface.table != next.interface.table ||
                               previous.interface.fwMark != next.interface.fwMark;
    if (routesChanged) {
        co_await removeRoutes();
        if (!self || aborted()) {
            reply(std::nullopt);
            co_return;
        }
    }
    const QStringList syncArgs{QStringLiteral("syncconf"), m_if, QStringLiteral("/dev/stdin")};
    const ExecResult sync = co_await exec(QStringLiteral("wg"), syncArgs, setconfText(next));
    if (!self || aborted()) {
        reply(std::nullopt);
        co_return;
    }
    if (!sync.ok()) {
        done(wgError(wgerr::setupFailed, sync.describe(QStringLiteral("wg syncconf"))));
        co_return;
    }
    m_config = next;
    // Counters of removed peers are gone: the sums may go back.
    for (const WireGuardPeer &old : previous.peers) {
        const bool kept = std::any_of(next.peers.begin(), next.peers.end(),
                                      [&](const WireGuardPeer &p) { return p.publicKey == old.publicKey; });
        if (!kept) {
            m_epoch = QUuid::createUuid();
            m_lastPeer.remove(old.publicKey);
        }
    }
    if (auto e = co_await applyAddresses(previous.interface.addresses, next.interface.addresses)) {
        done(e);
        co_return;
    }
    if (!self || aborted()) {
        reply(std::nullopt);
        co_return;
    }
    if (previous.interface.mtu != next.interface.mtu) {
        const QStringList args{QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("mtu"),
                               QString::number(next.interface.mtu.value_or(1420)), QStringLiteral("dev"), m_if};
        if (auto e = co_await ipCommand(args)) {
            done(e);
            co_return;
        }
    }
    if (routesChanged) {
        if (auto e = co_await applyRoutes(next)) {
            done(e);
            co_return;
        }
        if (!self || aborted()) {
            reply(std::nullopt);
            co_return;
        }
    }
    // A change between full and split tunnel changes which lookups the tunnel's servers get.
    if (previous.interface.dnsServers != next.interface.dnsServers || previous.interface.dnsSearch != next.interface.dnsSearch ||
        previous.routesDefault() != next.routesDefault()) {
        m_dnsApplied = !next.interface.dnsServers.isEmpty() || !next.interface.dnsSearch.isEmpty();
        if (auto e = co_await Dns::apply(m_if, next.interface.dnsServers, next.interface.dnsSearch,
                                           next.routesDefault())) {
            done(e);
            co_return;
        }
    }
    logLine(LogType::Info, QStringLiteral("WireGuard interface %1 updated (%2 peers)").arg(m_if).arg(next.peers.size()));
    done(std::nullopt);
}

} // namespace tovi::tunneld
