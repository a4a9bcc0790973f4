#include "wireguard/WireGuardProvider.h"

#include "Dns.h"
#include "Exec.h"
#include "HostLookups.h"
#include "Journal.h"
#include "RouteRules.h"
#include "RoutingTables.h"
#include "StartTrace.h"
#include "base/Clock.h"
#include "base/SignalWait.h"
#include "platform/SystemLog.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringDecoder>
#include <QTimer>
#include <QtEndian>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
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
        if (l.isEmpty() || l.startsWith("Command failed") || l.startsWith("Warning:"))
            continue;
        if (!saysAlreadyThere(l))
            return false;
        any = true;
    }
    return any;
}

// Takes one occurrence of each of `gone` out of `list`, the earliest ones,
// as a `removeOne` per entry would, in one pass: the same change may be
// recorded more than once, and each record counts.
void removeEach(QList<QStringList> &list, const QList<QStringList> &gone) {
    if (gone.isEmpty())
        return;
    QHash<QStringList, qsizetype> count;
    for (const QStringList &g : gone)
        ++count[g];
    qsizetype kept = 0;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const auto it = count.find(list[i]);
        if (it != count.end() && *it > 0) {
            --*it;
            continue;
        }
        if (kept != i)
            list[kept] = std::move(list[i]);
        ++kept;
    }
    list.resize(kept);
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

// What connecting to the unix socket at `path` gives: 0 when something
// answers, else the error (ENOENT where there is none).
int connectError(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un addr{};
    if (name.size() >= qsizetype(sizeof addr.sun_path) || !QFileInfo::exists(path))
        return ENOENT;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    const int error = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// A killed wireguard-go leaves its control socket behind, and a new helper's
// socket would then seem to be there before the helper is up. Nothing answers
// on a stale one; a live helper's is left alone.
void removeStaleSocket(const QString &path) {
    if (connectError(path) == ECONNREFUSED)
        QFile::remove(path);
}

// The host of a "host:port" or "[v6]:port" endpoint.
QString endpointHost(const QString &endpoint) {
    if (endpoint.startsWith(QLatin1Char('[')))
        return endpoint.mid(1, endpoint.indexOf(QLatin1Char(']')) - 1);
    return endpoint.section(QLatin1Char(':'), 0, -2);
}

// An endpoint given by name, which needs a lookup.
bool namedEndpoint(const QString &endpoint) {
    return !endpoint.isEmpty() && QHostAddress(endpointHost(endpoint)).isNull();
}

// How long a live update waits for its endpoint names: well within the time
// the app waits for the reply.
constexpr double kEndpointLookupSeconds = 5;

// Distinct endpoint names one update may carry: far above the peers of the
// largest shared tunnel the app builds (one per self-hosted node), and small
// enough that a user's share looks them all up within the bound.
constexpr qsizetype kMaxEndpointNames = 256;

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
    return weighed(*text).verdict;
}

// A text is checked and weighed again at every step of a start or update and
// at each check of another tunnel: a large one is read once, whatever table
// it is handed.
WireGuardProvider::Weighed WireGuardProvider::weighed(const QString &text) const {
    if (const auto known = m_weighed.constFind(text); known != m_weighed.constEnd())
        return *known;
    return remember(text, weighText(text));
}

WireGuardProvider::Weighed WireGuardProvider::remember(const QString &text, const Weighed &w) const {
    // A handful of texts are weighed at a time; the rest is read again. The
    // texts' size is bounded too: each claim holds as many routes. The oldest
    // goes first, one at a time: freeing them all at once would hold the
    // event loop up as long as weighing one.
    constexpr qsizetype kRemembered = 32;
    constexpr qsizetype kRememberedChars = 4 * 1024 * 1024;
    if (m_weighed.contains(text))
        return w;
    while (!m_weighedOrder.isEmpty() &&
           (m_weighed.size() >= kRemembered || m_weighedChars + text.size() > kRememberedChars)) {
        const QString oldest = m_weighedOrder.takeFirst();
        m_weighedChars -= oldest.size();
        m_weighed.remove(oldest);
    }
    m_weighedChars += text.size();
    m_weighedOrder.append(text);
    return *m_weighed.insert(text, w);
}

WireGuardProvider::Weighed WireGuardProvider::weighText(const QString &text) {
    const auto parsed = WireGuardConfig::parse(text);
    Weighed w;
    w.verdict = check(parsed);
    w.claim = claimOf(parsed, &w.automaticFamilies);
    return w;
}

bool WireGuardProvider::needsWeighing(const TunnelProviderProtocol &protocol) const {
    return !m_weighed.contains(protocol.providerString(QStringLiteral("wgConfig")).value_or(QString()));
}

std::shared_ptr<const Provider::Weighing> WireGuardProvider::weigh(const TunnelProviderProtocol &protocol) const {
    auto w = std::make_shared<Weighing>();
    w->text = protocol.providerString(QStringLiteral("wgConfig")).value_or(QString());
    w->weighed = weighText(w->text);
    return w;
}

void WireGuardProvider::keep(const std::shared_ptr<const Provider::Weighing> &weighing) const {
    if (const auto *w = dynamic_cast<const Weighing *>(weighing.get()))
        remember(w->text, w->weighed);
}

std::optional<Error> WireGuardProvider::check(const WireGuardConfig::Result &parsed) {
    if (!parsed.ok())
        return vpnerr::make(vpnerr::configurationInvalid,
                            QStringLiteral("Invalid WireGuard configuration: ") + parsed.error.message);
    const WireGuardInterface &itf = parsed.config->interface;
    auto refuse = [](const QString &why) {
        return vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("Invalid WireGuard configuration: ") + why);
    };
    qsizetype allowedIPs = 0;
    for (const WireGuardPeer &p : parsed.config->peers)
        allowedIPs += p.allowedIPs.size();
    const std::pair<qsizetype, qsizetype> counts[] = {
        {parsed.config->peers.size(), kMaxPeers}, {itf.addresses.size(), kMaxAddresses}, {allowedIPs, kMaxAllowedIPs}};
    const char *what[] = {"peers", "Address entries", "AllowedIPs entries over all peers"};
    for (size_t i = 0; i < std::size(counts); ++i)
        if (counts[i].first > counts[i].second)
            return refuse(QStringLiteral("%1 %2, at most %3 are allowed")
                              .arg(counts[i].first)
                              .arg(QString::fromLatin1(what[i]))
                              .arg(counts[i].second));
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

Provider::NetworkClaim WireGuardProvider::claim(const TunnelProviderProtocol &protocol, quint32 automaticTable) const {
    const Weighed w = weighed(protocol.providerString(QStringLiteral("wgConfig")).value_or(QString()));
    NetworkClaim c = w.claim;
    // The table number stamped on the plan, as the session does.
    if (c.automaticTable) {
        c.table = automaticTable;
        if (automaticTable != 0)
            for (const QString &family : w.automaticFamilies)
                for (const QStringList &rule : WireGuardSession::automaticRules(automaticTable))
                    c.rules << (QStringList{family} + rule).join(QLatin1Char(' '));
    }
    return c;
}

Provider::NetworkClaim WireGuardProvider::claimOf(const WireGuardConfig::Result &parsed, QStringList *automaticFamilies) {
    NetworkClaim c;
    if (!parsed.ok())
        return c;
    const WireGuardInterface &itf = parsed.config->interface;
    // What the session will install, as it will install it.
    QStringList mainRoutes;
    for (const WireGuardSession::PlannedEntry &e : WireGuardSession::plannedEntries(*parsed.config)) {
        if (e.network.isEmpty()) {
            c.rules << (QStringList{e.family} + e.rule).join(QLatin1Char(' '));
            continue;
        }
        if (e.automatic) {
            c.automaticTable = true;
            *automaticFamilies << e.family;
        }
        if (e.automatic || !e.table.isEmpty())
            c.tableRoutes << e.network;
        else
            mainRoutes << e.network;
    }
    // Routes in the main table that outrank another tunnel's default route
    // take it over as surely as a /0 does.
    c.defaultRoute = c.automaticTable || routerules::claimsDefaultRoute(mainRoutes);
    for (const QString &p : std::as_const(mainRoutes))
        if (!routerules::claimsDefaultRoute({p}))
            c.routes << p;
    // Each address goes on with its prefix length, and the kernel then puts
    // its network into the main table, whatever `Table` says.
    for (const QString &a : itf.addresses)
        if (const QString network = wireguard::networkOf(a); !network.isEmpty())
            c.routes << network;
    c.addresses = itf.addresses;
    c.dnsServers = itf.dnsServers;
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
    // The other interfaces' networks, read once: an interface, ours or
    // another tunnel's, may carry a thousand addresses.
    QStringList networks;
    QStringList names;
    const QByteArray own = ownInterface.toLocal8Bit();
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || own == i->ifa_name)
            continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        const QHostAddress theirs(i->ifa_addr);
        const QHostAddress mask(i->ifa_netmask);
        if (theirs.isLinkLocal())
            continue;
        int prefix = 0;
        if (family == AF_INET) {
            prefix = std::popcount(mask.toIPv4Address());
        } else {
            const Q_IPV6ADDR m = mask.toIPv6Address();
            for (int b = 0; b < 16; ++b)
                prefix += std::popcount(quint32(m[b]));
        }
        networks << QStringLiteral("%1/%2").arg(theirs.toString()).arg(prefix);
        names << QString::fromLocal8Bit(i->ifa_name);
    }
    ::freeifaddrs(list);
    QStringList hosts;
    for (const QString &cidr : addresses)
        hosts << cidr.section(QLatin1Char('/'), 0, 0);
    const qsizetype first = routerules::firstWithin(networks, hosts);
    if (first < 0)
        return {};
    for (qsizetype n = 0; n < networks.size(); ++n)
        if (routerules::contains(networks[n], hosts[first]))
            return QStringLiteral("%1 on %2").arg(QHostAddress(hosts[first]).toString(), names[n]);
    return {};
}

std::optional<Error> WireGuardSession::checkLocal(const WireGuardConfig &cfg, const QString &ownInterface) {
    // Each address goes into an `ip -batch` line as one word.
    for (const QString &a : cfg.interface.addresses)
        if (!isPlainCidr(a))
            return wgError(wgerr::configurationInvalid, QStringLiteral("Invalid interface address: ") + a);
    // Another network's address would take that network's traffic.
    const QString taken = onLinkElsewhere(cfg.interface.addresses, ownInterface);
    if (!taken.isEmpty())
        return wgError(wgerr::configurationInvalid,
                       QStringLiteral("The address %1 is already in use on this computer's network").arg(taken));
    return std::nullopt;
}

QList<WireGuardSession::PlannedRoute> WireGuardSession::plannedRoutes(const WireGuardConfig &cfg) {
    QList<QStringList> peerRoutes;
    for (const WireGuardPeer &p : cfg.peers)
        peerRoutes.append(p.allowedIPs);
    const QList<QStringList> sources = routerules::routeSources(peerRoutes, cfg.interface.addresses);
    QList<PlannedRoute> out;
    QHash<QString, qsizetype> at; // network → its place in `out`
    for (qsizetype i = 0; i < peerRoutes.size(); ++i)
        for (qsizetype j = 0; j < peerRoutes[i].size(); ++j) {
            const QString n = wireguard::networkOf(peerRoutes[i][j]);
            if (n.isEmpty())
                continue;
            // `wg` gives a prefix listed twice to the later peer.
            if (const auto same = at.constFind(n); same != at.constEnd()) {
                out[*same].source = sources[i][j];
            } else {
                at.insert(n, out.size());
                out.append(PlannedRoute{n, sources[i][j]});
            }
        }
    // Most specific first, as wg-quick does; each length read once.
    std::vector<std::pair<int, qsizetype>> order;
    order.reserve(size_t(out.size()));
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QString &n = out[i].network;
        order.emplace_back(-QStringView(n).mid(n.lastIndexOf(QLatin1Char('/')) + 1).toInt(), i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<PlannedRoute> sorted;
    sorted.reserve(out.size());
    for (const auto &[length, i] : order)
        sorted.append(std::move(out[i]));
    return sorted;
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
    if (!effective.interface.fwMark && m_defaultTable != 0)
        effective.interface.fwMark = m_defaultTable;
    return effective.toWgSetconf();
}

QCoro::Task<ExecResult> WireGuardSession::change(const QString &program, const QStringList &args, const QByteArray &input) {
    QPointer<WireGuardSession> self(this);
    ++m_changesInFlight;
    ExecResult r = co_await exec(program, args, input);
    if (self)
        changeDone();
    co_return r;
}

void WireGuardSession::changeDone() {
    if (--m_changesInFlight > 0)
        return;
    // Queued: the caller takes in the result (what turned out not to be
    // ours) before a waiting teardown goes on.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_changesInFlight == 0)
                Q_EMIT changesSettled();
        },
        Qt::QueuedConnection);
}

QCoro::Task<void> WireGuardSession::awaitChanges() {
    QPointer<WireGuardSession> self(this);
    if (m_changesInFlight > 0)
        logLine(LogType::Default, QStringLiteral("WireGuard interface %1 ends once the change under way is done").arg(m_if));
    // Bounded by the tools' own time limit.
    while (self && m_changesInFlight > 0)
        co_await waitForSignal(this, &WireGuardSession::changesSettled, 20.0, Clock::realTime());
}

QCoro::Task<std::optional<Error>> WireGuardSession::wgCommand(const QStringList &args, const QByteArray &input) {
    const ExecResult r = co_await change(QStringLiteral("wg"), args, input);
    if (r.ok())
        co_return std::nullopt;
    co_return wgError(wgerr::setupFailed, r.describe(QStringLiteral("wg ") + args.value(0)));
}

QCoro::Task<std::optional<Error>> WireGuardSession::ipCommand(const QStringList &args, bool tolerateExists) {
    const ExecResult r = co_await change(QStringLiteral("ip"), args);
    if (r.ok())
        co_return std::nullopt;
    if (tolerateExists && saysAlreadyThere(r.err))
        co_return std::nullopt;
    co_return wgError(wgerr::setupFailed, r.describe(QStringLiteral("ip ") + args.value(0) + QLatin1Char(' ') + args.value(1)));
}

void WireGuardSession::recordChanges() const {
    // Written as text: thousands of routes through QJsonArray take tens of
    // milliseconds, and this runs before and after every batch.
    auto string = [](QByteArray &out, const QString &s) {
        out += '"';
        for (const char c : s.toUtf8()) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (uchar(c) < 0x20) {
                out += "\\u00";
                out += QByteArray::number(uchar(c), 16).rightJustified(2, '0');
            } else {
                out += c;
            }
        }
        out += '"';
    };
    QByteArray text = "{\"kind\":\"wireguard\",\"boot\":";
    string(text, Journal::bootId());
    text += ",\"interface\":";
    string(text, m_if);
    if (!m_kernel) {
        text += ",\"socket\":";
        string(text, uapiSocket(m_if));
    }
    text += ",\"undo\":[";
    for (qsizetype i = 0; i < m_undo.size(); ++i) {
        text += i ? ",[" : "[";
        for (qsizetype j = 0; j < m_undo[i].size(); ++j) {
            if (j)
                text += ',';
            string(text, m_undo[i][j]);
        }
        text += ']';
    }
    text += "]}";
    Journal::write(journalKey(), text);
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
        const QString ifname = m_if;
        const ExecResult r = co_await change(QStringLiteral("ip"), args);
        if (!self) {
            // Destroyed meanwhile, too late to see it: the link is ours alone.
            if (r.ok())
                execNow(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("dev"), ifname});
            co_return std::nullopt;
        }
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
        if (aborted())
            co_return std::nullopt;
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
    // Up when its control socket answers, usually within some 10 ms: looked
    // for often at first, so the wait does not round a start up by a long
    // step, then less often, for 5 s in all. The file comes a moment before
    // it listens, and `wg` then takes the interface for a kernel one.
    const double waitStart = Clock::shared().monotonicSeconds();
    for (;;) {
        if (connectError(uapiSocket(m_if)) == 0)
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

// Takes back what this session added (undo arguments of `m_undo`), newest
// first, in as few `ip` runs as possible. What is already gone counts as done.
QCoro::Task<void> WireGuardSession::removeOwned(QList<QStringList> undo) {
    QPointer<WireGuardSession> self(this);
    if (undo.isEmpty())
        co_return;
    std::reverse(undo.begin(), undo.end());
    for (const IpRun &run : ipBatches(undo)) {
        co_await exec(QStringLiteral("ip"), run.args, run.input);
        if (!self)
            co_return;
    }
    removeEach(m_undo, undo);
    recordChanges();
}

// Runs `changes` in as few `ip` runs as `ipBatches` makes, one after the
// other, and tells per change how it went. After a run with a failure other
// than "already there" (or once the session ends) the remaining runs are not
// started.
QCoro::Task<WireGuardSession::IpOutcome> WireGuardSession::runChanges(QList<QStringList> changes) {
    QPointer<WireGuardSession> self(this);
    IpOutcome out;
    bool stop = false;
    for (const IpRun &run : ipBatches(changes)) {
        if (stop || aborted()) {
            for (const qsizetype i : run.changes)
                out.notRun.insert(i);
            continue;
        }
        const ExecResult r = co_await change(QStringLiteral("ip"), run.args, run.input);
        if (!self)
            co_return out;
        if (r.ok())
            continue;
        auto describe = [&](qsizetype i, const QByteArray &said) {
            const QStringList &c = changes[i];
            const QString tool = QStringLiteral("ip ") + c.value(1) + QLatin1Char(' ') + c.value(2);
            const QString first = QString::fromUtf8(said).trimmed().section(QLatin1Char('\n'), 0, 0);
            return first.isEmpty() ? r.describe(tool) : tool + QStringLiteral(" failed: ") + first;
        };
        if (run.input.isEmpty() || !r.started) {
            for (const qsizetype i : run.changes)
                out.failed.insert(i, describe(i, r.err));
        } else {
            const BatchFailures said = batchFailures(r.err);
            const QHash<qsizetype, QByteArray> failed = failedChanges(run, said);
            for (auto it = failed.constBegin(); it != failed.constEnd(); ++it)
                out.failed.insert(it.key(), describe(it.key(), it.value()));
            // ip ended the batch early, or was stopped: what it did of the
            // rest cannot be told.
            if (r.timedOut || !said.unexplained.isEmpty() || said.lines.isEmpty()) {
                if (!out.broken)
                    out.broken = r.describe(QStringLiteral("ip -batch"));
                for (const qsizetype i : run.changes)
                    if (!out.failed.contains(i))
                        out.unknown.insert(i);
            }
        }
        for (const qsizetype i : run.changes)
            if (out.failed.contains(i) && !saysAlreadyThere(out.failed.value(i).toUtf8()))
                stop = true;
        if (out.broken)
            stop = true;
    }
    co_return out;
}

// Adds with `ip <add>` and remembers how to take it back. A route outside
// the automatic table is appended: another device's route with the same
// prefix and metric (another program's, or a tunnel's whose metric its
// profile or server chose) keeps the traffic while it exists, and ours,
// behind it, carries on when it goes. What exists already, then an
// identical route on our own device, is left alone, now and at the end.
//
// Write-ahead: the undo entries of the whole batch are on disk before the
// first add runs, so a crash at any point leaves nothing unrecorded; the
// journal is written again only for the entries that turn out not to be ours.
// What an `ip` run that ended early may have added stays recorded: taking
// back what is not there counts as done.
QCoro::Task<std::optional<Error>> WireGuardSession::addOwned(QList<RouteEntry> batch) {
    QPointer<WireGuardSession> self(this);
    if (batch.isEmpty())
        co_return std::nullopt;
    QList<QStringList> adds;
    adds.reserve(batch.size());
    for (const RouteEntry &c : std::as_const(batch)) {
        m_undo.append(c.undo);
        adds.append(c.add);
        if (c.add.value(1) == QLatin1String("route") && !inOwnTable(c.add))
            adds.last()[2] = QStringLiteral("append");
    }
    recordChanges();
    const IpOutcome outcome = co_await runChanges(adds);
    if (!self)
        co_return std::nullopt;
    std::optional<Error> error;
    QList<QStringList> notOurs;
    qsizetype keptThere = 0;
    constexpr qsizetype kKeptLogged = 8;
    for (qsizetype i = 0; i < batch.size(); ++i) {
        // A teardown that began meanwhile owns what is recorded; what did not run is not ours.
        if (outcome.notRun.contains(i)) {
            notOurs.append(batch[i].undo);
            continue;
        }
        const auto failed = outcome.failed.constFind(i);
        if (failed == outcome.failed.constEnd())
            continue;
        // Nothing was added: taking it back would remove another's.
        notOurs.append(batch[i].undo);
        if (failed->contains(QLatin1String("File exists"))) {
            // In the automatic table the default route would be another's, reported as ours.
            if (inOwnTable(batch[i].add)) {
                if (!error)
                    error = foreignRouteError();
            } else if (++keptThere <= kKeptLogged) {
                logLine(LogType::Default, QStringLiteral("%1: kept what was there (%2)")
                                              .arg(m_if, batch[i].add.mid(0, 4).join(QLatin1Char(' '))));
            }
        } else if (!error) {
            error = wgError(wgerr::setupFailed, *failed);
        }
    }
    if (keptThere > kKeptLogged)
        logLine(LogType::Default, QStringLiteral("%1: kept what was there (%2 more)").arg(m_if).arg(keptThere - kKeptLogged));
    if (outcome.broken && !error)
        error = wgError(wgerr::setupFailed, *outcome.broken);
    if (!notOurs.isEmpty()) {
        removeEach(m_undo, notOurs);
        recordChanges();
    }
    co_return error;
}

bool WireGuardSession::inOwnTable(const QStringList &add) const {
    if (m_defaultTable == 0 || add.value(1) != QLatin1String("route"))
        return false;
    const qsizetype at = add.indexOf(QStringLiteral("table"));
    return at >= 0 && add.value(at + 1) == QString::number(m_defaultTable);
}

Error WireGuardSession::foreignRouteError() const {
    return wgError(wgerr::setupFailed, QStringLiteral("Routing table %1 holds a route this tunnel did not add; the tunnel "
                                                      "does not run with it")
                                           .arg(m_defaultTable));
}

// The automatic table is the tunnel's alone: a route beside ours, which
// another program may have put there while the tunnel came up, could carry
// its traffic elsewhere whatever its metric.
std::optional<Error> WireGuardSession::checkOwnTable() const {
    if (m_defaultTable == 0)
        return std::nullopt;
    const std::optional<QList<int>> interfaces = routingTableInterfaces(m_defaultTable);
    if (!interfaces)
        return wgError(wgerr::setupFailed, QStringLiteral("Routing table %1 could not be read").arg(m_defaultTable));
    const int own = int(::if_nametoindex(QFile::encodeName(m_if).constData()));
    for (const int index : *interfaces)
        if (index == 0 || index != own)
            return foreignRouteError();
    return std::nullopt;
}

// Moves routes of ours to other source addresses in place (`ip route
// replace`), so that no packet finds one missing meanwhile. Both ways to take
// each back are recorded while it changes. `moved` learns each one moved.
//
// `replace` changes the first route with the prefix and metric, which is
// another device's where one sits ahead of ours: ours carries nothing then,
// and is taken out by its own undo and appended anew behind the other's
// (IPv6 takes no second route of ours for one prefix and metric, whatever
// its source, so it goes first).
QCoro::Task<std::optional<Error>> WireGuardSession::replaceOwned(QList<std::pair<RouteEntry, RouteEntry>> moves,
                                                                 QList<std::pair<RouteEntry, RouteEntry>> &moved) {
    QPointer<WireGuardSession> self(this);
    if (moves.isEmpty())
        co_return std::nullopt;
    const int own = int(::if_nametoindex(QFile::encodeName(m_if).constData()));
    QHash<quint32, QHash<QByteArray, int>> firsts; // per table: the interface each destination's first route names
    auto otherAhead = [&](const QStringList &add, std::optional<Error> &unread) {
        if (inOwnTable(add))
            return false;
        const qsizetype t = add.indexOf(QStringLiteral("table"));
        const quint32 table = t >= 0 ? add.value(t + 1).toUInt() : 254u; // main
        const qsizetype m = add.indexOf(QStringLiteral("metric"));
        const quint32 metric = m >= 0 ? add.value(m + 1).toUInt() : 0;
        if (!firsts.contains(table)) {
            const auto read = firstRouteInterfaces(table, metric);
            if (!read) {
                unread = wgError(wgerr::setupFailed, QStringLiteral("Routing table %1 could not be read").arg(table));
                return false;
            }
            firsts.insert(table, *read);
        }
        const int first = firsts[table].value(routeKey(add.value(3)), own);
        return first != own;
    };
    QList<QStringList> args;
    QList<qsizetype> removal(moves.size(), -1); // behind another's: the index of the change that takes ours out
    QList<qsizetype> placing(moves.size(), -1); // the change that puts the new one in
    for (qsizetype i = 0; i < moves.size(); ++i) {
        const auto &[from, to] = moves[i];
        std::optional<Error> unread;
        const bool behind = otherAhead(to.add, unread);
        if (unread)
            co_return unread;
        QStringList a = to.add;
        if (behind) {
            removal[i] = args.size();
            args.append(from.undo);
            a[2] = QStringLiteral("append");
        } else {
            a[2] = QStringLiteral("replace");
        }
        placing[i] = args.size();
        args.append(a);
    }
    for (const auto &[from, to] : std::as_const(moves))
        m_undo.append(to.undo);
    recordChanges();
    const IpOutcome outcome = co_await runChanges(args);
    if (!self)
        co_return std::nullopt;
    std::optional<Error> error;
    QList<QStringList> gone;
    for (qsizetype i = 0; i < moves.size(); ++i) {
        const auto &[from, to] = moves[i];
        const qsizetype c = placing[i];
        const qsizetype r = removal[i];
        const bool removed = r >= 0 && !outcome.notRun.contains(r) && !outcome.failed.contains(r) && !outcome.unknown.contains(r);
        if (removed)
            gone.append(from.undo);
        if (r >= 0 && outcome.failed.contains(r) && !error)
            error = wgError(wgerr::setupFailed, outcome.failed.value(r));
        if (outcome.notRun.contains(c)) {
            gone.append(to.undo);
        } else if (const auto failed = outcome.failed.constFind(c); failed != outcome.failed.constEnd()) {
            gone.append(to.undo);
            if (!error)
                error = wgError(wgerr::setupFailed, *failed);
        } else {
            // Where ip stopped early either may be in place: both stay recorded.
            if (r < 0 && !outcome.unknown.contains(c))
                gone.append(from.undo);
            moved.append(moves[i]);
        }
    }
    if (outcome.broken && !error)
        error = wgError(wgerr::setupFailed, *outcome.broken);
    removeEach(m_undo, gone);
    recordChanges();
    co_return error;
}

QList<WireGuardSession::PlannedEntry> WireGuardSession::plannedEntries(const WireGuardConfig &cfg) {
    QList<PlannedEntry> out;
    const QString tableSetting = cfg.interface.table;
    if (tableSetting == QLatin1String("off"))
        return out;
    const bool autoTable = tableSetting.isEmpty() || tableSetting == QLatin1String("auto");
    for (const PlannedRoute &r : plannedRoutes(cfg)) {
        const QString family = isV6(r.network) ? QStringLiteral("-6") : QStringLiteral("-4");
        const bool automatic = autoTable && r.network.endsWith(QLatin1String("/0"));
        out << PlannedEntry{family, r.network, r.source, autoTable ? QString() : tableSetting, automatic, {}};
    }
    return out;
}

QList<QStringList> WireGuardSession::automaticRules(quint32 table) {
    // The endpoint must stay reachable outside the tunnel: everything
    // without our mark goes to our table, and the main table keeps its more
    // specific routes (suppress_prefixlength 0).
    const QString t = QString::number(table);
    return {{QStringLiteral("not"), QStringLiteral("fwmark"), t, QStringLiteral("table"), t},
            {QStringLiteral("table"), QStringLiteral("main"), QStringLiteral("suppress_prefixlength"), QStringLiteral("0")}};
}

QList<WireGuardSession::PlannedEntry> WireGuardSession::withTable(const QList<PlannedEntry> &plan, quint32 defaultTable) {
    QList<PlannedEntry> out;
    out.reserve(plan.size());
    for (const PlannedEntry &e : plan) {
        out << e;
        if (!e.automatic || e.network.isEmpty() || defaultTable == 0)
            continue;
        out.last().table = QString::number(defaultTable);
        const QList<QStringList> rules = automaticRules(defaultTable);
        out << PlannedEntry{e.family, {}, {}, out.last().table, true, rules[0]};
        out << PlannedEntry{e.family, {}, {}, {}, false, rules[1]};
    }
    return out;
}

QList<WireGuardSession::PlannedEntry> WireGuardSession::plannedEntries(const WireGuardConfig &cfg, quint32 defaultTable) {
    return withTable(plannedEntries(cfg), defaultTable);
}

QList<WireGuardSession::RouteEntry> WireGuardSession::routeEntries(const WireGuardConfig &cfg, const QString &ifname,
                                                                  quint32 defaultTable, quint32 metric,
                                                                  quint32 rulePriority) {
    QList<RouteEntry> out;
    auto entry = [](const QString &family, const QString &object, const QStringList &rest, const QStringList &source) {
        RouteEntry e;
        e.key = QStringList{family, object, QStringLiteral("add")} + rest;
        e.add = e.key + source;
        e.undo = QStringList{family, object, QStringLiteral("del")} + rest + source;
        return e;
    };
    for (const PlannedEntry &p : plannedEntries(cfg, defaultTable)) {
        if (p.network.isEmpty()) {
            QStringList rule;
            // The main table's more specific routes must be asked before
            // our table: `suppress_prefixlength` sits one above `not fwmark`.
            if (rulePriority != 0)
                rule << QStringLiteral("priority")
                     << QString::number(p.rule.value(0) == QLatin1String("not") ? rulePriority : rulePriority - 1);
            out << entry(p.family, QStringLiteral("rule"), rule + p.rule, {});
            continue;
        }
        if (p.automatic && p.table.isEmpty())
            continue;
        // Several addresses on the interface: each peer sees the one it knows.
        const QStringList source = p.source.isEmpty() ? QStringList() : QStringList{QStringLiteral("src"), p.source};
        QStringList rest{p.network, QStringLiteral("dev"), ifname};
        if (!p.table.isEmpty())
            rest << QStringLiteral("table") << p.table;
        if (metric != 0)
            rest << QStringLiteral("metric") << QString::number(metric);
        out << entry(p.family, QStringLiteral("route"), rest, source);
    }
    return out;
}

size_t qHash(const WireGuardSession::RouteEntry &e, size_t seed) { return qHashMulti(seed, e.add, e.undo); }

WireGuardSession::RouteChanges WireGuardSession::routeChanges(const QList<RouteEntry> &before, const QList<RouteEntry> &after,
                                                              const QList<QStringList> &owned) {
    RouteChanges c;
    const QSet<RouteEntry> was(before.cbegin(), before.cend());
    QHash<QStringList, qsizetype> byKey; // the first entry of `before` with a key
    for (qsizetype i = 0; i < before.size(); ++i)
        if (!byKey.contains(before[i].key))
            byKey.insert(before[i].key, i);
    const QSet<QStringList> ours(owned.cbegin(), owned.cend());
    QSet<RouteEntry> kept; // entries of `before` that stay, as they are or moved
    for (const RouteEntry &n : after) {
        if (was.contains(n)) {
            kept.insert(n);
            continue;
        }
        const qsizetype same = byKey.value(n.key, -1);
        if (same >= 0 && ours.contains(before[same].undo)) {
            c.replace.append({before[same], n});
            kept.insert(before[same]);
            continue;
        }
        c.add << n;
    }
    for (const RouteEntry &o : before)
        if (!kept.contains(o) && ours.contains(o.undo))
            c.remove << o;
    return c;
}

WireGuardSession::PeerChanges WireGuardSession::peerChanges(const WireGuardConfig &before, const WireGuardConfig &after) {
    PeerChanges c;
    QMultiHash<QString, qsizetype> was; // public key → peers of `before`
    for (qsizetype i = 0; i < before.peers.size(); ++i)
        was.insert(before.peers[i].publicKey, i);
    for (qsizetype i = 0; i < after.peers.size(); ++i) {
        const WireGuardPeer &p = after.peers[i];
        bool same = false;
        for (auto it = was.constFind(p.publicKey); it != was.constEnd() && it.key() == p.publicKey && !same; ++it)
            same = before.peers[*it] == p;
        if (!same)
            c.set << i;
    }
    QSet<QString> staying;
    for (const WireGuardPeer &p : after.peers)
        staying.insert(p.publicKey);
    for (const WireGuardPeer &old : before.peers)
        if (!staying.contains(old.publicKey))
            c.remove << old.publicKey;
    return c;
}

// Removes peers by public key (no secret: they may go on the command line).
QCoro::Task<std::optional<Error>> WireGuardSession::removePeers(const QStringList &keys) {
    if (keys.isEmpty())
        co_return std::nullopt;
    QStringList args{QStringLiteral("set"), m_if};
    for (const QString &key : keys)
        args << QStringLiteral("peer") << key << QStringLiteral("remove");
    co_return co_await wgCommand(args);
}

// Brings the running peers from `from` to `to` (`toForWg`: the same with
// endpoint addresses in place of names) for every peer `to` sets otherwise,
// and the interface's key and port where they differ; peers `to` lacks are
// not removed here. Keys travel on stdin only.
QCoro::Task<std::optional<Error>> WireGuardSession::setPeers(const WireGuardConfig &from, const WireGuardConfig &to,
                                                             const WireGuardConfig &toForWg) {
    const PeerChanges changes = peerChanges(from, to);
    WireGuardConfig given;
    if (to.interface.privateKey != from.interface.privateKey)
        given.interface.privateKey = to.interface.privateKey;
    if (to.interface.listenPort != from.interface.listenPort)
        given.interface.listenPort = to.interface.listenPort;
    // `wg addconf` leaves alone what a peer's section does not name: a
    // preshared key or keepalive that went is set to none.
    static const QString kNoKey = QString::fromLatin1(QByteArray(32, '\0').toBase64());
    QHash<QString, qsizetype> before; // public key → its first peer in `from`
    for (qsizetype i = 0; i < from.peers.size(); ++i)
        if (!before.contains(from.peers[i].publicKey))
            before.insert(from.peers[i].publicKey, i);
    for (const qsizetype i : changes.set) {
        WireGuardPeer p = toForWg.peers[i];
        const qsizetype at = before.value(p.publicKey, -1);
        const WireGuardPeer *was = at >= 0 ? &from.peers[at] : nullptr;
        if (was && !was->presharedKey.isEmpty() && p.presharedKey.isEmpty())
            p.presharedKey = kNoKey;
        if (was && was->persistentKeepalive && !p.persistentKeepalive)
            p.persistentKeepalive = 0;
        given.peers << p;
    }
    if (given.peers.isEmpty() && given.interface.privateKey.isEmpty() && !given.interface.listenPort)
        co_return std::nullopt;
    const QStringList args{QStringLiteral("addconf"), m_if, QStringLiteral("/dev/stdin")};
    const QByteArray text = given.toWgSetconf();
    co_return co_await wgCommand(args, text);
}

std::optional<Error> WireGuardSession::tableShowRefusal(const QString &family, const QString &table, const ExecResult &r,
                                                       const QString &ownInterface) {
    // A table the kernel has never made, or a family it lacks, holds
    // nothing; other failures tell nothing.
    const bool answered = r.started && !r.timedOut;
    if (answered && r.exitCode != 0 && (r.err.contains("table does not exist") ||
                    (family == QLatin1String("-6") && r.err.contains("Address family not supported"))))
        return std::nullopt;
    if (!r.ok())
        return wgError(wgerr::setupFailed, r.describe(QStringLiteral("ip route show table ") + table));
    for (const QByteArray &line : r.out.split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        const qsizetype dev = words.indexOf("dev");
        if (!line.trimmed().isEmpty() && (dev < 0 || words.value(dev + 1) != ownInterface.toLatin1()))
            return wgError(wgerr::setupFailed, QStringLiteral("Routing table %1 is already in use").arg(table));
    }
    return std::nullopt;
}

QCoro::Task<std::optional<Error>> WireGuardSession::checkTableFree(const QString &table) {
    QPointer<WireGuardSession> self(this);
    // A table given by number must be free: its routes are ours alone.
    // Those of a live update's own tunnel may be there already.
    for (const QString &family : {QStringLiteral("-4"), QStringLiteral("-6")}) {
        const QStringList show{family, QStringLiteral("route"), QStringLiteral("show"), QStringLiteral("table"), table};
        const ExecResult r = co_await exec(QStringLiteral("ip"), show);
        if (!self)
            co_return std::nullopt;
        if (auto e = tableShowRefusal(family, table, r, m_if))
            co_return e;
    }
    co_return std::nullopt;
}

// A default route gets a routing table of its own, the one the daemon holds
// for this tunnel, and the tunnel's packets carry that number as mark.
QCoro::Task<std::optional<Error>> WireGuardSession::prepareDefaultTable(const WireGuardConfig &cfg) {
    const QString setting = cfg.interface.table;
    if (!setting.isEmpty() && setting != QLatin1String("auto"))
        co_return std::nullopt;
    bool v4 = false;
    bool v6 = false;
    // AllowedIPs are read in their normal form: a default route ends in "/0".
    for (const WireGuardPeer &p : cfg.peers)
        for (const QString &a : p.allowedIPs)
            if (a.endsWith(QLatin1String("/0")))
                (isV6(a) ? v6 : v4) = true;
    if (!v4 && !v6)
        co_return std::nullopt;
    if (v4) {
        QFile f(QStringLiteral("/proc/sys/net/ipv4/conf/all/src_valid_mark"));
        if (f.open(QIODevice::WriteOnly))
            f.write("1\n");
    }
    // Handed out by the daemon, which weighed this tunnel with it: no
    // other tunnel has it, and nothing else had routes in it then.
    const quint32 table = m_params.routingTable ? m_params.routingTable() : 0;
    if (table == 0)
        co_return wgError(wgerr::setupFailed, QStringLiteral("No routing table was handed out for the default route"));
    if (table == m_defaultTable)
        co_return std::nullopt;
    m_defaultTable = table;
    const QStringList args{QStringLiteral("set"), m_if, QStringLiteral("fwmark"), QString::number(table)};
    co_return co_await wgCommand(args);
}

QCoro::Task<std::optional<Error>> WireGuardSession::applyRoutes(const WireGuardConfig &cfg) {
    QPointer<WireGuardSession> self(this);
    const QString table = cfg.interface.table;
    if (table == QLatin1String("off"))
        co_return std::nullopt;
    if (!table.isEmpty() && table != QLatin1String("auto")) {
        if (auto e = co_await checkTableFree(table))
            co_return e;
    } else if (auto e = co_await prepareDefaultTable(cfg)) {
        co_return e;
    }
    if (!self || aborted())
        co_return std::nullopt;
    // Planned on a worker: thousands of routes take milliseconds that every
    // other caller would wait. Named first: GCC 12 destroys a temporary of
    // a co_await expression twice.
    QFuture<QList<RouteEntry>> planning =
        QtConcurrent::run([cfg, ifname = m_if, table = m_defaultTable, metric = m_params.routeMetric,
                           priority = rulePriority()] { return routeEntries(cfg, ifname, table, metric, priority); });
    const QList<RouteEntry> entries = co_await planning;
    if (!self || aborted())
        co_return std::nullopt;
    if (auto e = co_await addOwned(entries))
        co_return e;
    if (!self || aborted())
        co_return std::nullopt;
    co_return checkOwnTable();
}

QCoro::Task<void> WireGuardSession::bringUp() {
    QPointer<WireGuardSession> self(this);
    StartTrace trace(QStringLiteral("start ") + m_if);
    setState(SessionState::connecting);
    auto fail = [this](const Error &e) { m_stopping = true; tearDown(e); };

    // Read on a worker, as it is planned: a text at the bound takes
    // milliseconds that every other caller would wait.
    QFuture<WireGuardConfig::Result> reading = QtConcurrent::run(
        [text = m_params.protocol.providerString(QStringLiteral("wgConfig")).value_or(QString())] {
            return WireGuardConfig::parse(text);
        });
    const auto parsed = co_await reading;
    if (!self || aborted())
        co_return;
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
    if (auto e = checkLocal(m_config, m_if)) {
        fail(*e);
        co_return;
    }

    trace.mark(QStringLiteral("configuration read and checked"));
    if (auto e = co_await createInterface()) {
        if (self && !aborted())
            fail(*e);
        co_return;
    }
    if (!self || aborted())
        co_return;
    trace.mark(m_kernel ? QStringLiteral("kernel interface created") : QStringLiteral("wireguard-go interface up"));

    // Keys travel on stdin only.
    const QStringList setconfArgs{QStringLiteral("setconf"), m_if, QStringLiteral("/dev/stdin")};
    const ExecResult set = co_await change(QStringLiteral("wg"), setconfArgs, setconfText(m_config));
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
    for (const QString &a : m_config.interface.addresses)
        batch += "address add " + a.toLatin1() + " dev " + m_if.toLatin1() + '\n';
    batch += "link set mtu " + QByteArray::number(m_config.interface.mtu.value_or(1420)) + " up dev " + m_if.toLatin1() + '\n';
    // -force goes on after an address that is already there, as a lone
    // `ip address add` of it would be taken.
    const QStringList batchArgs{QStringLiteral("-force"), QStringLiteral("-batch"), QStringLiteral("-")};
    const ExecResult up = co_await change(QStringLiteral("ip"), batchArgs, batch);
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
        ++m_changesInFlight;
        const QString ifname = m_if;
        const std::optional<Error> e =
            co_await Dns::apply(m_if, m_config.interface.dnsServers, m_config.interface.dnsSearch, m_config.routesDefault());
        if (!self) {
            // Destroyed meanwhile: its revert came before this change.
            Dns::revertNow(ifname);
            co_return;
        }
        changeDone();
        if (e) {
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
    // A kill that comes meanwhile finishes the job on its own.
    auto overtaken = [&] { return !self || m_killed; };
    // A stop in the middle of a start (the configuration removed, say): the
    // link or rule being added is there before it is taken back.
    co_await awaitChanges();
    if (overtaken())
        co_return;
    if (m_dnsApplied) {
        // Still set while the revert runs: a session destroyed meanwhile
        // (the daemon's shutdown grace ran out) reverts at once instead.
        co_await Dns::revert(m_if);
        if (overtaken())
            co_return;
        m_dnsApplied = false;
    }
    // The interface goes first: its routes go with it, however many, and
    // only the rules are left to remove.
    if (m_helper && m_helper->state() != QProcess::NotRunning) {
        m_helper->terminate();
        if (m_helper->state() != QProcess::NotRunning)
            co_await waitForSignal(m_helper, &QProcess::finished, 2.0, Clock::realTime());
        if (overtaken())
            co_return;
        if (m_helper->state() != QProcess::NotRunning) {
            m_helper->kill();
            co_await waitForSignal(m_helper, &QProcess::finished, 1.0, Clock::realTime());
            if (overtaken())
                co_return;
        }
    }
    removeHelperSocket();
    if (m_linkCreated && QFileInfo::exists(QStringLiteral("/sys/class/net/") + m_if)) {
        const QStringList args{QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("dev"), m_if};
        co_await exec(QStringLiteral("ip"), args);
        if (overtaken())
            co_return;
    }
    m_linkCreated = false;
    // Named first: GCC 12 destroys a conditional's temporary twice inside a co_await.
    const QList<QStringList> left = QFileInfo::exists(QStringLiteral("/sys/class/net/") + m_if) ? m_undo : routerules::rulesOnly(m_undo);
    co_await removeOwned(left);
    if (overtaken())
        co_return;
    m_undo.clear();
    Journal::remove(journalKey());
    finish(std::move(error));
}

void WireGuardSession::endHelper() {
    if (!m_helper)
        return;
    m_helper->disconnect(this);
    if (m_helper->state() != QProcess::NotRunning)
        m_helper->kill();
}

// wireguard-go removes its control socket when asked to end, not when killed;
// a leftover would keep the next tunnel off this interface name.
void WireGuardSession::removeHelperSocket() {
    if (m_helper && m_helper->state() == QProcess::NotRunning)
        QFile::remove(uapiSocket(m_if));
}

// After the grace ran out: nothing is asked politely any more, and nothing
// blocks the daemon meanwhile.
QCoro::Task<void> WireGuardSession::killTeardown() {
    QPointer<WireGuardSession> self(this);
    endHelper();
    co_await awaitChanges();
    if (!self)
        co_return;
    if (m_helper && m_helper->state() != QProcess::NotRunning) {
        co_await waitForSignal(m_helper, &QProcess::finished, 2.0, Clock::realTime());
        if (!self)
            co_return;
    }
    removeHelperSocket();
    if (m_linkCreated && QFileInfo::exists(QStringLiteral("/sys/class/net/") + m_if)) {
        const QStringList args{QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("dev"), m_if};
        co_await exec(QStringLiteral("ip"), args);
        if (!self)
            co_return;
    }
    m_linkCreated = false;
    // Named first: GCC 12 destroys a conditional's temporary twice inside a co_await.
    const QList<QStringList> left = QFileInfo::exists(QStringLiteral("/sys/class/net/") + m_if) ? m_undo : routerules::rulesOnly(m_undo);
    co_await removeOwned(left);
    if (!self)
        co_return;
    m_undo.clear();
    if (m_dnsApplied) {
        co_await Dns::revert(m_if);
        if (!self)
            co_return;
        m_dnsApplied = false;
    }
    Journal::remove(journalKey());
    finish(std::nullopt);
}

// For a session destroyed before it finished: everything at once.
void WireGuardSession::syncTeardown() {
    m_stopping = true;
    m_killed = true;
    m_up = false;
    if (m_dnsApplied) {
        m_dnsApplied = false;
        Dns::revertNow(m_if);
    }
    endHelper();
    if (m_helper && m_helper->state() != QProcess::NotRunning)
        m_helper->waitForFinished(2000);
    removeHelperSocket();
    if (m_linkCreated && QFileInfo::exists(QStringLiteral("/sys/class/net/") + m_if))
        execNow(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("dev"), m_if});
    m_linkCreated = false;
    const bool linkGone = !QFileInfo::exists(QStringLiteral("/sys/class/net/") + m_if);
    QList<QStringList> undo = linkGone ? routerules::rulesOnly(m_undo) : m_undo;
    std::reverse(undo.begin(), undo.end());
    for (const IpRun &run : ipBatches(undo))
        execNow(QStringLiteral("ip"), run.args, run.input);
    m_undo.clear();
    // What a tool still under way adds is left to the next start's recovery.
    if (m_changesInFlight == 0)
        Journal::remove(journalKey());
}

void WireGuardSession::stop() {
    if (m_stopping || isFinished())
        return;
    m_stopping = true;
    tearDown(std::nullopt);
}

void WireGuardSession::kill() {
    if (isFinished() || m_killed)
        return;
    m_killed = true;
    m_stopping = true;
    m_up = false;
    killTeardown();
}

void WireGuardSession::moveRules(quint32 priority, std::function<void(RuleMove)> done) {
    moveRulesTo(priority, std::move(done));
}

// Make-before-break: the new pair's rules are recorded and in (one `ip
// -batch` per family) before the old pair's go, so both are in the journal
// while both may be there. Counted as a change under way: a stop waits for
// it and then removes whatever is recorded.
QCoro::Task<void> WireGuardSession::moveRulesTo(quint32 to, std::function<void(RuleMove)> done) {
    QPointer<WireGuardSession> self(this);
    const quint32 from = rulePriority();
    if (aborted() || from == 0 || to < 2) {
        done(RuleMove::kept);
        co_return;
    }
    // Amid a start or an update the rules are being planned with `from`:
    // asked again once it is done.
    if (!m_up || m_updating || m_movingRules) {
        done(RuleMove::notNow);
        co_return;
    }
    const QString was[] = {QString::number(from), QString::number(from - 1)};
    const QString becomes[] = {QString::number(to), QString::number(to - 1)};
    QList<QStringList> old;
    QList<RouteEntry> moved;
    for (const QStringList &undo : std::as_const(m_undo)) {
        if (undo.value(1) != QLatin1String("rule") || undo.value(3) != QLatin1String("priority"))
            continue;
        const qsizetype which = undo.value(4) == was[0] ? 0 : undo.value(4) == was[1] ? 1 : -1;
        if (which < 0)
            continue;
        RouteEntry e;
        e.undo = undo;
        e.undo[4] = becomes[which];
        e.add = e.undo;
        e.add[2] = QStringLiteral("add");
        e.key = e.add;
        old << undo;
        moved << e;
    }
    m_movingRules = true;
    ++m_changesInFlight;
    const std::optional<Error> failed = co_await addOwned(moved);
    bool ok = !failed;
    if (self && !aborted())
        co_await holdRouteBatch();
    if (self && !aborted()) {
        // The kernel refuses a rule only when one identical to it is there
        // ("File exists"): another program's rule alike ours came at the new
        // number after the daemon looked. That one is not ours to rely on or
        // remove, so ours stay where they are. A rule of any other kind at
        // that number does not stop the add; ours goes in after it.
        const QSet<QStringList> recorded(m_undo.cbegin(), m_undo.cend());
        QList<QStringList> added;
        for (const RouteEntry &e : std::as_const(moved))
            if (recorded.contains(e.undo))
                added << e.undo;
            else
                ok = false;
        co_await removeOwned(ok ? old : added);
        if (!ok && self)
            logLine(LogType::Default, QStringLiteral("%1: its rules stay at priority %2: %3")
                                          .arg(m_if)
                                          .arg(from)
                                          .arg(failed ? failed->message() : QStringLiteral("the new place is taken")));
    } else {
        ok = false; // the teardown under way takes back whatever is recorded
    }
    if (self) {
        m_movingRules = false;
        changeDone();
    }
    done(ok ? RuleMove::moved : RuleMove::kept);
}

// ---- messages

namespace {
Error givenUpError() {
    return wgError(wgerr::setupFailed,
                   QStringLiteral("The update did not finish before the app stopped waiting for it; it was taken back"));
}
} // namespace

QCoro::Task<void> WireGuardSession::holdRouteBatch() {
    if (m_options.updateHoldSeconds > 0)
        co_await Clock::shared().sleep(m_options.updateHoldSeconds);
}

void WireGuardSession::handleMessage(const QByteArray &message, ReplyHandler reply, ChangeCheck check, GivenUp givenUp) {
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
        handleUpdate(message.mid(1), std::move(reply), std::move(check), std::move(givenUp));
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

QCoro::Task<void> WireGuardSession::handleUpdate(QByteArray text, ReplyHandler reply, ChangeCheck check, GivenUp givenUp) {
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
    // Its rules being moved: the update plans with where they end up.
    while (self && m_movingRules)
        co_await waitForSignal(this, &WireGuardSession::changesSettled, 20.0, Clock::realTime());
    if (!self) {
        reply(std::nullopt);
        co_return;
    }
    if (m_updating || m_movingRules) {
        refuse(QStringLiteral("Another configuration update is in progress"));
        co_return;
    }
    // Read on a worker, as it is planned; no other update begins meanwhile.
    m_updating = true;
    QFuture<WireGuardConfig::Result> reading = QtConcurrent::run([configText] { return WireGuardConfig::parse(configText); });
    const auto parsed = co_await reading;
    if (!self) {
        reply(std::nullopt);
        co_return;
    }
    m_updating = false;
    if (aborted()) {
        reply(std::nullopt);
        co_return;
    }
    if (!parsed.ok()) {
        refuse(parsed.error.message);
        co_return;
    }
    WireGuardConfig next = *parsed.config;
    if (next.interface.privateKey.isEmpty())
        next.interface.privateKey = m_config.interface.privateKey;
    // The checks of a start, before anything changes.
    if (auto e = checkLocal(next, m_if)) {
        refuse(e->message());
        co_return;
    }

    m_updating = true;
    m_givenUp = std::move(givenUp);
    auto gone = [&] {
        if (self && !aborted())
            return false;
        if (self)
            m_updating = false;
        reply(std::nullopt);
        return true;
    };
    WireGuardConfig nextForWg = next;
    const std::optional<Error> unresolved = co_await resolveEndpoints(nextForWg);
    if (gone())
        co_return;
    if (unresolved) {
        m_updating = false;
        refuse(unresolved->message());
        co_return;
    }
    const WireGuardConfig previous = m_config;
    const WireGuardConfig previousForWg = co_await runningPeers(previous);
    if (gone())
        co_return;
    // The look-ups took time, and other tunnels may have started meanwhile.
    if (const std::optional<Error> e = check ? check() : std::nullopt) {
        m_updating = false;
        refuse(e->message());
        co_return;
    }
    const quint32 tableBefore = m_defaultTable;
    UpdateProgress progress;
    std::optional<Error> failure = co_await applyUpdate(previous, next, nextForWg, progress);
    if (gone())
        co_return;
    // Done, but after its sender stopped waiting: the app has reported it
    // failed, so it must not stay.
    if (!failure && abandoned())
        failure = givenUpError();
    if (failure) {
        // The tunnel goes on as it was, so that the app can try another way.
        const std::optional<Error> notRestored = co_await restoreUpdate(previous, previousForWg, next, tableBefore, progress);
        if (gone())
            co_return;
        m_updating = false;
        refuse(failure->message());
        if (!notRestored) {
            logLine(LogType::Error, QStringLiteral("WireGuard interface %1 kept its configuration; the update failed: %2")
                                        .arg(m_if, failure->message()));
            co_return;
        }
        // Never "connected" without what the configuration asks for.
        logLine(LogType::Error, QStringLiteral("WireGuard interface %1 could not be put back after a failed update: %2")
                                    .arg(m_if, notRestored->message()));
        m_stopping = true;
        tearDown(wgError(wgerr::setupFailed, QStringLiteral("A configuration update failed and the previous configuration "
                                                            "could not be restored: ") +
                                                 notRestored->message()));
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
    m_updating = false;
    logLine(LogType::Info, QStringLiteral("WireGuard interface %1 updated (%2 peers)").arg(m_if).arg(next.peers.size()));
    reply(QByteArray(1, '\x01'));
}

// A running tunnel changes only where the configurations differ: an unchanged
// peer, address or route is never touched, so the traffic it carries goes on.
// New routes (with their source) are in place before any route goes; what
// is no longer wanted goes last. `done` learns each step, for a restore.
QCoro::Task<std::optional<Error>> WireGuardSession::applyUpdate(const WireGuardConfig &previous, const WireGuardConfig &next,
                                                                const WireGuardConfig &nextForWg, UpdateProgress &done) {
    QPointer<WireGuardSession> self(this);
    auto gone = [&] { return !self || aborted(); };
    const quint32 tableBefore = m_defaultTable;
    const QString table = next.interface.table;
    const bool numbered = !table.isEmpty() && table != QLatin1String("auto") && table != QLatin1String("off");
    // Changed or not: something else may have put routes there since.
    if (numbered) {
        if (auto e = co_await checkTableFree(table))
            co_return e;
        if (gone())
            co_return std::nullopt;
    }
    if (auto e = co_await prepareDefaultTable(next))
        co_return e;
    if (gone())
        co_return std::nullopt;
    if (abandoned())
        co_return givenUpError();

    done.peersSet = true;
    if (auto e = co_await setPeers(previous, next, nextForWg))
        co_return e;
    if (gone())
        co_return std::nullopt;

    // New addresses first: a route that names one as its source needs it.
    const QSet<QString> had(previous.interface.addresses.cbegin(), previous.interface.addresses.cend());
    for (const QString &a : next.interface.addresses) {
        if (had.contains(a))
            continue;
        done.addressesAdded << a;
        const QStringList args{isV6(a) ? QStringLiteral("-6") : QStringLiteral("-4"), QStringLiteral("address"),
                               QStringLiteral("add"), a, QStringLiteral("dev"), m_if};
        auto e = co_await ipCommand(args, true);
        if (gone())
            co_return std::nullopt;
        if (e)
            co_return e;
    }
    if (previous.interface.mtu != next.interface.mtu) {
        done.mtuChanged = true;
        const QStringList args{QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("mtu"),
                               QString::number(next.interface.mtu.value_or(1420)), QStringLiteral("dev"), m_if};
        auto e = co_await ipCommand(args);
        if (gone())
            co_return std::nullopt;
        if (e)
            co_return e;
    }

    if (abandoned())
        co_return givenUpError();
    // Planned on a worker, as at a start (the future named for GCC 12).
    QFuture<RouteChanges> planning = QtConcurrent::run(
        [previous, next, ifname = m_if, tableBefore, tableAfter = m_defaultTable, owned = m_undo,
         metric = m_params.routeMetric, priority = rulePriority()] {
            return routeChanges(routeEntries(previous, ifname, tableBefore, metric, priority),
                                routeEntries(next, ifname, tableAfter, metric, priority), owned);
        });
    const RouteChanges changes = co_await planning;
    if (gone())
        co_return std::nullopt;
    {
        auto e = co_await replaceOwned(changes.replace, done.replaced);
        if (gone())
            co_return std::nullopt;
        if (e)
            co_return e;
    }
    done.added = changes.add;
    {
        auto e = co_await addOwned(changes.add);
        if (gone())
            co_return std::nullopt;
        if (e)
            co_return e;
    }
    if (std::any_of(changes.add.cbegin(), changes.add.cend(), [this](const RouteEntry &r) { return inOwnTable(r.add); }))
        if (auto e = checkOwnTable())
            co_return e;
    co_await holdRouteBatch();
    if (gone())
        co_return std::nullopt;
    if (abandoned())
        co_return givenUpError();
    // A change between full and split tunnel changes which lookups the tunnel's servers get.
    if (previous.interface.dnsServers != next.interface.dnsServers || previous.interface.dnsSearch != next.interface.dnsSearch ||
        previous.routesDefault() != next.routesDefault()) {
        done.dnsChanged = true;
        m_dnsApplied = true;
        ++m_changesInFlight;
        auto e = co_await Dns::apply(m_if, next.interface.dnsServers, next.interface.dnsSearch, next.routesDefault());
        if (self)
            changeDone();
        if (gone())
            co_return std::nullopt;
        if (e)
            co_return e;
        m_dnsApplied = !next.interface.dnsServers.isEmpty() || !next.interface.dnsSearch.isEmpty();
    }

    // What is no longer wanted goes once everything new is in place.
    if (abandoned())
        co_return givenUpError();
    QList<QStringList> unwanted;
    for (const RouteEntry &o : changes.remove)
        unwanted << o.undo;
    done.removed = changes.remove;
    co_await removeOwned(unwanted);
    if (gone())
        co_return std::nullopt;
    co_await holdRouteBatch();
    if (gone())
        co_return std::nullopt;
    if (abandoned())
        co_return givenUpError();
    const QStringList leaving = peerChanges(previous, next).remove;
    co_await removePeers(leaving);
    if (gone())
        co_return std::nullopt;
    const QSet<QString> kept(next.interface.addresses.cbegin(), next.interface.addresses.cend());
    for (const QString &a : previous.interface.addresses) {
        if (kept.contains(a))
            continue;
        done.addressesRemoved << a;
        const QStringList args{isV6(a) ? QStringLiteral("-6") : QStringLiteral("-4"), QStringLiteral("address"),
                               QStringLiteral("del"), a, QStringLiteral("dev"), m_if};
        co_await exec(QStringLiteral("ip"), args);
        if (gone())
            co_return std::nullopt;
    }
    co_return std::nullopt;
}

// Takes back the steps of a failed update, newest first: the interface gets
// its previous peers, addresses, routes and resolver again. The first thing
// that could not be put back, if any.
QCoro::Task<std::optional<Error>> WireGuardSession::restoreUpdate(const WireGuardConfig &previous,
                                                                  const WireGuardConfig &previousForWg, const WireGuardConfig &next,
                                                                  quint32 tableBefore, const UpdateProgress &done) {
    QPointer<WireGuardSession> self(this);
    auto gone = [&] { return !self || aborted(); };
    std::optional<Error> failed;
    auto note = [&failed](const std::optional<Error> &e) {
        if (e && !failed)
            failed = e;
    };
    // Addresses first: a route that names one as its source needs it.
    for (const QString &a : done.addressesRemoved) {
        const QStringList args{isV6(a) ? QStringLiteral("-6") : QStringLiteral("-4"), QStringLiteral("address"),
                               QStringLiteral("add"), a, QStringLiteral("dev"), m_if};
        auto e = co_await ipCommand(args, true);
        if (gone())
            co_return std::nullopt;
        note(e);
    }
    {
        auto e = co_await addOwned(done.removed);
        if (gone())
            co_return std::nullopt;
        note(e);
        if (std::any_of(done.removed.cbegin(), done.removed.cend(), [this](const RouteEntry &r) { return inOwnTable(r.add); }))
            note(checkOwnTable());
    }
    if (done.dnsChanged) {
        const bool had = !previous.interface.dnsServers.isEmpty() || !previous.interface.dnsSearch.isEmpty();
        auto e = co_await Dns::apply(m_if, previous.interface.dnsServers, previous.interface.dnsSearch, previous.routesDefault());
        if (gone())
            co_return std::nullopt;
        note(e);
        m_dnsApplied = had || e;
    }
    {
        QList<std::pair<RouteEntry, RouteEntry>> back;
        for (auto it = done.replaced.crbegin(); it != done.replaced.crend(); ++it)
            back.append({it->second, it->first});
        QList<std::pair<RouteEntry, RouteEntry>> movedBack;
        auto e = co_await replaceOwned(back, movedBack);
        if (gone())
            co_return std::nullopt;
        note(e);
    }
    QList<QStringList> added;
    const QSet<QStringList> recorded(m_undo.cbegin(), m_undo.cend());
    for (const RouteEntry &e : done.added)
        if (recorded.contains(e.undo))
            added << e.undo;
    co_await removeOwned(added);
    if (gone())
        co_return std::nullopt;
    if (done.mtuChanged) {
        const QStringList args{QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("mtu"),
                               QString::number(previous.interface.mtu.value_or(1420)), QStringLiteral("dev"), m_if};
        auto e = co_await ipCommand(args);
        if (gone())
            co_return std::nullopt;
        note(e);
    }
    for (const QString &a : done.addressesAdded) {
        const QStringList args{isV6(a) ? QStringLiteral("-6") : QStringLiteral("-4"), QStringLiteral("address"),
                               QStringLiteral("del"), a, QStringLiteral("dev"), m_if};
        co_await exec(QStringLiteral("ip"), args);
        if (gone())
            co_return std::nullopt;
    }
    // A table taken for this update's default route is free again.
    if (tableBefore == 0)
        m_defaultTable = 0;
    if (done.peersSet) {
        // The peers that came go, those that changed get their settings back.
        const QStringList came = peerChanges(next, previous).remove;
        note(co_await removePeers(came));
        if (gone())
            co_return std::nullopt;
        note(co_await setPeers(next, previous, previousForWg));
        if (gone())
            co_return std::nullopt;
    }
    co_return failed;
}

// Names in endpoints are looked up here, within a bound, so that `wg` never
// waits on DNS (it tries again for minutes) while a running tunnel is half
// changed, and a name that cannot be found is refused before anything is.
// They go through the daemon's look-ups, within the owner's share, so that
// names no server answers hold up no other user.
QCoro::Task<std::optional<Error>> WireGuardSession::resolveEndpoints(WireGuardConfig &cfg) {
    QPointer<WireGuardSession> self(this);
    QStringList hosts;
    for (const WireGuardPeer &peer : std::as_const(cfg.peers))
        if (namedEndpoint(peer.endpoint))
            hosts << endpointHost(peer.endpoint);
    hosts.removeDuplicates();
    if (hosts.isEmpty())
        co_return std::nullopt;
    if (hosts.size() > kMaxEndpointNames)
        co_return wgError(wgerr::setupFailed, QStringLiteral("The configuration names %1 endpoint hosts; an update may "
                                                             "name at most %2, give the others as addresses")
                                                  .arg(hosts.size())
                                                  .arg(kMaxEndpointNames));
    const QHash<QString, HostAnswer> found = co_await HostLookups::shared().lookUp(m_params.uid, hosts, kEndpointLookupSeconds);
    if (!self)
        co_return std::nullopt;
    for (WireGuardPeer &peer : cfg.peers) {
        if (!namedEndpoint(peer.endpoint))
            continue;
        const QString host = endpointHost(peer.endpoint);
        const HostAnswer answer = found.value(host);
        if (answer.kind == HostAnswer::Kind::late)
            co_return wgError(wgerr::setupFailed, QStringLiteral("The endpoint host %1 could not be looked up in time").arg(host));
        if (answer.kind != HostAnswer::Kind::found)
            co_return wgError(wgerr::setupFailed, QStringLiteral("The endpoint host %1 could not be found: %2").arg(host, answer.error));
        // As `wg` does: the first address the lookup gives.
        const QHostAddress &address = answer.addresses.first();
        const QString port = peer.endpoint.section(QLatin1Char(':'), -1);
        peer.endpoint = (address.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                                                              : address.toString()) +
                        QLatin1Char(':') + port;
    }
    co_return std::nullopt;
}

// `cfg` with each named endpoint replaced by the address the interface uses
// now, so that putting it back asks no name server.
QCoro::Task<WireGuardConfig> WireGuardSession::runningPeers(const WireGuardConfig &cfg) {
    QPointer<WireGuardSession> self(this);
    WireGuardConfig out = cfg;
    if (std::none_of(cfg.peers.begin(), cfg.peers.end(), [](const WireGuardPeer &p) { return namedEndpoint(p.endpoint); }))
        co_return out;
    const QStringList args{QStringLiteral("show"), m_if, QStringLiteral("dump")};
    const ExecResult r = co_await exec(QStringLiteral("wg"), args, {}, 5000);
    if (!self || !r.ok())
        co_return out;
    const QList<PeerStats> running = parseDump(r.out);
    for (WireGuardPeer &p : out.peers) {
        if (!namedEndpoint(p.endpoint))
            continue;
        const auto it = std::find_if(running.begin(), running.end(), [&](const PeerStats &s) { return s.publicKey == p.publicKey; });
        if (it != running.end())
            p.endpoint = it->endpoint;
    }
    co_return out;
}

} // namespace tovi::tunneld
