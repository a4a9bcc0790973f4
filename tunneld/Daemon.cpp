#include "Daemon.h"

#include "Dns.h"
#include "Journal.h"
#include "RouteRules.h"
#include "RoutingTables.h"
#include "Tunnel.h"

#include <QCborArray>
#include <QCborValue>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <limits>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tovi::tunneld {

namespace {
const QString kId = QStringLiteral("id");
const QString kOp = QStringLiteral("op");
const QString kConfig = QStringLiteral("config");
const QString kStatus = QStringLiteral("status");
const QString kProfile = QStringLiteral("profile");
const QString kOnDemand = QStringLiteral("onDemand");

// Why a change came too late, for the log: `waited`, for its permission answer.
QString lateReason(bool waited) {
    return waited ? QStringLiteral("its permission answer did not come before the app stopped waiting for it")
                  : QStringLiteral("it came after the app stopped waiting for it");
}
} // namespace

Daemon::Daemon(DaemonOptions options, std::vector<std::unique_ptr<Provider>> providers,
               std::unique_ptr<AccessPolicy> policy)
    : m_options(std::move(options)), m_providers(std::move(providers)), m_policy(std::move(policy)),
      m_store(m_options.stateDir) {
    if (!m_policy)
        m_policy = std::make_unique<SystemAccessPolicy>(m_options.busAddress, m_options.managerGroup);
    m_decoder = std::make_unique<QThreadPool>();
    m_decoder->setMaxThreadCount(2);
}

Daemon::~Daemon() {
    // Nothing of a frame being decoded comes back once this returns.
    m_decoder->waitForDone();
    closeListener();
    for (Client *c : std::as_const(m_clients)) {
        c->frameTimer.cancel();
        c->socket->disconnect(this);
        c->socket->abort();
        c->socket->deleteLater();
        delete c;
    }
    m_clients.clear();
    for (auto &[key, t] : m_tunnels)
        delete t;
    m_tunnels.clear();
    qDeleteAll(m_retiring);
    m_retiring.clear();
}

void Daemon::log(LogType type, const QString &text) { SystemLog::shared().write(QStringLiteral("app"), type, text); }

Provider *Daemon::provider(const QString &identifier) const {
    for (const auto &p : m_providers)
        if (p->identifier() == identifier)
            return p.get();
    return nullptr;
}

QStringList Daemon::availableProviders() const {
    // Every hello asks: looking each tool up on PATH every time would cost
    // every caller a string of stat()s.
    const double now = Clock::shared().monotonicSeconds();
    if (m_availableAt && now >= *m_availableAt && now - *m_availableAt < kToolsRefresh)
        return m_available;
    QStringList out;
    for (const auto &p : m_providers)
        if (p->isAvailable())
            out << p->identifier();
    m_available = out;
    m_availableAt = now;
    return out;
}

QString Daemon::allocateInterfaceName() {
    for (;;) {
        const QString name = m_options.interfacePrefix + QString::number(m_nextInterface++);
        if (m_usedInterfaceNames.contains(name) || QFileInfo::exists(QStringLiteral("/sys/class/net/") + name) ||
            QFileInfo::exists(QStringLiteral("/var/run/wireguard/") + name + QStringLiteral(".sock")))
            continue;
        m_usedInterfaceNames.insert(name);
        return name;
    }
}

void Daemon::releaseInterfaceName(const QString &name) { m_usedInterfaceNames.remove(name); }

quint32 Daemon::allocateRoutingTable() {
    // Every table a tunnel runs with, numbered or automatic, full or empty.
    QSet<quint32> named;
    for (const auto &[key, t] : m_tunnels)
        for (const Provider::NetworkClaim &c : claimsOf(*t))
            if (c.table != 0)
                named.insert(c.table);
    for (quint32 table = kFirstRoutingTable; table < kFirstRoutingTable + kRoutingTables; ++table) {
        // Held here before anything goes in, so no two tunnels ever race
        // for one; what other software put in a table, or sends to it, is
        // read at once.
        if (m_usedRoutingTables.contains(table) || named.contains(table) || routingTableInUse(table))
            continue;
        m_usedRoutingTables.insert(table);
        return table;
    }
    return 0;
}

void Daemon::releaseRoutingTable(quint32 table) { m_usedRoutingTables.remove(table); }

std::optional<Error> Daemon::freeRouteMetrics(uid_t uid, QList<quint32> &free) const {
    for (quint32 metric = kFirstRouteMetric; metric < kFirstRouteMetric + kRouteMetrics; ++metric)
        if (!m_usedRouteMetrics.contains(metric))
            free << metric;
    if (free.isEmpty() || (uid != 0 && free.size() <= m_limits.metricsReservedForRoot))
        return vpnerr::make(vpnerr::connectionFailed, QStringLiteral("Too many VPN tunnels are running"));
    return std::nullopt;
}

std::function<RouteMetricsReading()> Daemon::metricsReader() const {
    // Stamped before the dump: a reading counts as no younger than it is.
    const double now = Clock::shared().monotonicSeconds();
    return [read = m_metricsInUse, now] { return RouteMetricsReading{read ? read() : routeMetricsInUse(), now}; };
}

quint32 Daemon::allocateRouteMetric(uid_t uid, std::optional<Error> *why, const std::optional<RouteMetricsReading> &reading) {
    QList<quint32> free;
    if (auto e = freeRouteMetrics(uid, free)) {
        if (why)
            *why = e;
        return 0;
    }
    // What routes carry only steers the choice: a route of another device
    // at the same prefix and metric keeps no tunnel's route out, so none
    // is refused for it, and what cannot be read counts as carrying every
    // number.
    const double now = Clock::shared().monotonicSeconds();
    const bool fresh = reading && reading->readAt <= now && now - reading->readAt <= kMetricsReadingAge;
    const RouteMetricsReading carried = fresh ? *reading : metricsReader()();
    if (!carried.metrics)
        log(LogType::Default, QStringLiteral("The route metrics in use on this computer could not be read; "
                                             "the lowest free one is handed out"));
    quint32 chosen = free.first();
    if (carried.metrics)
        for (const quint32 metric : std::as_const(free))
            if (!carried.metrics->contains(metric)) {
                chosen = metric;
                break;
            }
    m_usedRouteMetrics.insert(chosen);
    return chosen;
}

std::optional<Error> Daemon::routePlaceRefusal(const Tunnel &t) const {
    if (t.uid() != 0) {
        // A removed tunnel still stopping holds its place until it has ended.
        int running = 0;
        auto count = [&](const Tunnel *other) {
            if (other != &t && other->uid() == t.uid() && other->isRunning())
                ++running;
        };
        for (const auto &[key, other] : m_tunnels)
            count(other);
        for (const Tunnel *other : m_retiring)
            count(other);
        if (running >= m_limits.sessionsPerUid)
            return vpnerr::make(vpnerr::connectionFailed, QStringLiteral("Too many of your VPN tunnels are running "
                                                                         "(at most %1 at once)")
                                                              .arg(m_limits.sessionsPerUid));
    }
    QList<quint32> free;
    return freeRouteMetrics(t.uid(), free);
}

void Daemon::releaseRouteMetric(quint32 metric) { m_usedRouteMetrics.remove(metric); }

std::optional<QSet<quint32>> Daemon::kernelRulePriorities() const {
    return m_ruleReader ? m_ruleReader() : rulePriorities();
}

quint32 Daemon::lowestRulePriority() const {
    const quint32 pairs = quint32(std::clamp(m_options.rulePairs, 1, int(kRulePriorities)));
    return kHighestRulePriority - 2 * pairs + 1;
}

quint32 Daemon::freeRulePriority(QString *why) {
    // Read right before the pair is handed out: a rule another program adds
    // between this read and our add still ranks by its own number.
    const std::optional<QSet<quint32>> kernel = kernelRulePriorities();
    if (!kernel) {
        if (why)
            *why = QStringLiteral("The routing rules of this computer could not be read");
        return 0;
    }
    const quint32 lowest = lowestRulePriority();
    quint32 ours = kHighestRulePriority + 1; // the lowest number held in the range, less one
    for (const quint32 p : std::as_const(m_usedRulePriorities))
        ours = std::min(ours, p - 1);
    quint32 theirs = kHighestForeignPriority + 1; // the lowest number of another program's rules there
    for (const quint32 p : *kernel)
        if (p >= lowest && p <= kHighestForeignPriority && !m_usedRulePriorities.contains(p) &&
            !m_usedRulePriorities.contains(p + 1))
            theirs = std::min(theirs, p);
    // Above everything held and every rule another program added without a
    // priority after ours: never below a pair held.
    const quint32 next = std::min(ours, theirs) - 1;
    if (next >= lowest + 1)
        return next;
    // The pairs held may be moved back to make room; another program's rule
    // is never crossed, so one at the bottom leaves none while it is there.
    compactRulePriorities();
    if (why)
        *why = theirs < ours ? QStringLiteral("No place is left for this tunnel's rules above another program's "
                                              "routing rule at priority %1")
                                   .arg(theirs)
                             : QStringLiteral("Too many VPN tunnels are running");
    return 0;
}

quint32 Daemon::allocateRulePriority(QString *why) {
    const quint32 next = freeRulePriority(why);
    if (next == 0)
        return 0;
    m_usedRulePriorities.insert(next);
    // Room is made in the background long before it runs out, so that a
    // start practically never finds none.
    const quint32 lowest = lowestRulePriority();
    const quint32 margin = 2 * std::max(1u, (kHighestRulePriority - lowest + 1) / 16);
    if (next - 1 - lowest < margin)
        compactRulePriorities();
    return next;
}

QMap<quint32, quint32> Daemon::compactedPairs(const QList<quint32> &held, const QSet<quint32> &others, quint32 top) {
    // From the bottom of the range up, pairs and other rules in their order.
    std::vector<std::pair<quint32, bool>> items; // number, is a pair
    const QSet<quint32> ours(held.cbegin(), held.cend());
    for (const quint32 p : held)
        items.emplace_back(p, true);
    for (const quint32 n : others)
        if (!ours.contains(n) && !ours.contains(n + 1)) // what sits at a pair's numbers is taken for it
            items.emplace_back(n, false);
    std::sort(items.begin(), items.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    QMap<quint32, quint32> out;
    quint32 room = top; // the largest number the next pair may take
    for (const auto &[n, pair] : items) {
        if (!pair) {
            room = std::min(room, n - 1);
            continue;
        }
        // A pair one step away would overlap its old place: it stays.
        const quint32 to = room >= n + 2 ? room : n;
        out.insert(n, to);
        room = std::min(room, to - 2);
    }
    return out;
}

void Daemon::compactRulePriorities() {
    // One round at a time; a round asked for meanwhile follows it, for a
    // pair it may have passed while its session could not move it.
    if (m_compacting) {
        m_compactAgain = true;
        return;
    }
    m_compacting = true;
    m_compactAgain = false;
    QPointer<Daemon> self(this);
    QMetaObject::invokeMethod(this, [self] {
        if (self)
            self->compactStep(std::numeric_limits<quint32>::max());
    }, Qt::QueuedConnection);
}

void Daemon::compactStep(quint32 below) {
    // The oldest pair not yet weighed: the largest number under `below`. A
    // pair handed out meanwhile comes above them all and is weighed last.
    Tunnel *next = nullptr;
    auto consider = [&](Tunnel *t) {
        const quint32 p = t->rulePriority();
        if (p != 0 && p < below && (!next || p > next->rulePriority()))
            next = t;
    };
    for (const auto &[key, t] : m_tunnels)
        consider(t);
    for (Tunnel *t : std::as_const(m_retiring))
        consider(t);
    if (!next) {
        m_compacting = false;
        if (m_compactAgain)
            compactRulePriorities();
        return;
    }
    const quint32 from = next->rulePriority();
    // Read again at every step: another program's rules may have come.
    const std::optional<QSet<quint32>> kernel = kernelRulePriorities();
    if (!kernel) {
        log(LogType::Error, QStringLiteral("Full tunnels' rules were not moved: the routing rules could not be read"));
        m_compacting = false;
        m_compactAgain = false;
        return;
    }
    QSet<quint32> others;
    for (const quint32 p : *kernel)
        if (p >= lowestRulePriority() && p <= kHighestForeignPriority)
            others.insert(p);
    for (const quint32 p : std::as_const(m_usedRulePriorities)) {
        others.remove(p);
        others.remove(p - 1);
    }
    // The pairs weighed before it stay where they are now, moved or not (one
    // whose session was starting, or whose move was refused, still holds its
    // numbers): it goes below them all, never across one.
    for (const quint32 p : std::as_const(m_usedRulePriorities))
        if (p > from)
            others << p << p - 1;
    const quint32 to = compactedPairs({from}, others, kHighestRulePriority).value(from, from);
    if (to == from) {
        compactStep(from);
        return;
    }
    m_usedRulePriorities.insert(to);
    QPointer<Daemon> self(this);
    next->moveRules(to, [self, from, to](ProviderSession::RuleMove how) {
        if (!self)
            return;
        self->m_usedRulePriorities.remove(how == ProviderSession::RuleMove::moved ? from : to);
        self->compactStep(from);
    });
}

void Daemon::releaseRulePriority(quint32 priority) { m_usedRulePriorities.remove(priority); }

void Daemon::stopOtherSessions(const QString &providerId, Tunnel *except) {
    // One user's tunnel never ends another user's. A session of this
    // provider is one that runs it, whatever was saved since.
    for (auto &[key, t] : m_tunnels)
        if (t != except && t->uid() == except->uid() && t->isRunning() && t->runningProtocol() &&
            t->runningProtocol()->providerBundleIdentifier == providerId)
            t->stop();
}

const Provider *Daemon::runningProvider(const Tunnel *t) const {
    return t && t->runningProtocol() ? provider(t->runningProtocol()->providerBundleIdentifier) : nullptr;
}

Tunnel *Daemon::tunnel(uid_t uid, const QString &id) const {
    auto it = m_tunnels.find({uid, id});
    return it == m_tunnels.end() ? nullptr : it->second;
}

std::optional<Error> Daemon::conflictFor(const Tunnel &t) const {
    // A start runs what was saved, whatever runs now.
    if (!t.config().protocol)
        return std::nullopt;
    return conflictFor(t, *t.config().protocol);
}

namespace {

// The default route taken either way: by rules above the main table, or by
// main-table routes that outrank it (an address's /1 network, say).
bool takesDefaultRoute(const Provider::NetworkClaim &c) {
    return c.defaultRoute || routerules::claimsDefaultRoute(c.routes);
}

} // namespace

QList<Provider::NetworkClaim> Daemon::claimsOf(const Tunnel &t) const {
    QList<Provider::NetworkClaim> out;
    if (!t.isRunning())
        return out;
    for (const TunnelProviderProtocol &p : t.weighedProtocols())
        if (const Provider *op = provider(p.providerBundleIdentifier))
            out << op->claim(p, t.routingTable());
    return out;
}

std::optional<Error> Daemon::conflictFor(const Tunnel &t, const TunnelProviderProtocol &protocol) const {
    const Provider *p = provider(protocol.providerBundleIdentifier);
    if (!p)
        return std::nullopt;
    const Provider::NetworkClaim mine = p->claim(protocol, t.routingTable());
    // Beside another user's full tunnel the bound holds for all of this
    // user's tunnels together: many small ones must not add up to a take-over.
    // What they routed before that tunnel came is no reason to refuse a
    // change that takes nothing more.
    QStringList others;
    for (const auto &[key, other] : m_tunnels)
        if (other != &t && other->uid() == t.uid())
            for (const Provider::NetworkClaim &c : claimsOf(*other))
                others += c.routes;
    QStringList before = others;
    for (const Provider::NetworkClaim &c : claimsOf(t))
        before += c.routes;
    const QStringList after = others + mine.routes;
    // Weighed only where it counts: thousands of routes take milliseconds.
    bool besideFull = false;
    for (const auto &[key, other] : m_tunnels)
        if (other != &t && other->uid() != t.uid())
            for (const Provider::NetworkClaim &c : claimsOf(*other))
                besideFull = besideFull || c.defaultRoute;
    const bool overShare =
        besideFull && routerules::takesPublicSpace(after) && routerules::addsPublicSpace(before, after);
    for (const auto &[key, other] : m_tunnels) {
        if (other == &t)
            continue;
        for (const Provider::NetworkClaim &theirs : claimsOf(*other))
            if (auto e = conflictBetween(t, mine, overShare, *other, theirs))
                return e;
    }
    return std::nullopt;
}

std::optional<Error> Daemon::conflictBetween(const Tunnel &t, const Provider::NetworkClaim &mine,
                                             bool overShare, const Tunnel &other,
                                             const Provider::NetworkClaim &theirs) const {
    // The table it holds counts too: one held for an update on its way is
    // named by no claim yet.
    if (mine.table != 0 && (mine.table == theirs.table || mine.table == other.routingTable()))
        return vpnerr::make(vpnerr::configurationInvalid,
                            QStringLiteral("Routing table %1 is used by another VPN tunnel").arg(mine.table));
    // An address is local for the whole machine: one where another
    // tunnel's name server is would take that tunnel's lookups.
    const QStringList servers = theirs.dnsServers + Dns::serversOf(other.interfaceName());
    for (const QString &address : mine.addresses)
        for (const QString &server : servers)
            if (routerules::contains(address, server))
                return vpnerr::make(other.uid() == t.uid() ? vpnerr::configurationInvalid : vpnerr::permissionDenied,
                                    QStringLiteral("The address %1 would take the name server %2 of another VPN on this "
                                                   "computer")
                                        .arg(address, server));
    if (t.uid() == 0 || other.uid() == t.uid())
        return std::nullopt;
    if (theirs.defaultRoute && (takesDefaultRoute(mine) || mine.resolver))
        return vpnerr::make(vpnerr::permissionDenied,
                            QStringLiteral("Another user's VPN is active on this computer and carries all its traffic"));
    // Main-table routes outrank the other tunnel's default route, whatever
    // their length: a few networks are a split tunnel, most of the public
    // internet is a take-over.
    if (theirs.defaultRoute && overShare)
        return vpnerr::make(vpnerr::permissionDenied,
                            QStringLiteral("Another user's VPN is active on this computer and carries all its traffic; "
                                           "your VPNs together would route more of the public internet than may go "
                                           "beside it (at most 1/%1 of the IPv4 or IPv6 addresses, as many as one /8)")
                                .arg(1 << routerules::kPublicShareBits));
    // An address on an interface is local for the whole machine: a public
    // one, or one the other tunnel routes, would take its traffic.
    const qsizetype routed = routerules::firstWithin(theirs.routes + theirs.addresses, mine.addresses);
    for (qsizetype i = 0; i < mine.addresses.size(); ++i) {
        const QString &address = mine.addresses[i];
        if (!routerules::isPrivate(address))
            return vpnerr::make(vpnerr::permissionDenied,
                                QStringLiteral("The address %1 is not a private address; while another user's VPN is "
                                               "active on this computer, a tunnel may only use private addresses "
                                               "(10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10, fc00::/7)")
                                    .arg(address));
        if (i == routed)
            return vpnerr::make(vpnerr::permissionDenied,
                                QStringLiteral("The address %1 is routed through another user's VPN on this computer")
                                    .arg(address));
    }
    return std::nullopt;
}

std::optional<Error> Daemon::updateRefusal(const Tunnel &t, const TunnelProviderProtocol &updated) const {
    const Provider *p = provider(updated.providerBundleIdentifier);
    if (!p)
        return std::nullopt;
    if (auto e = p->validate(updated))
        return e;
    return conflictFor(t, updated);
}

bool Daemon::runsFull(const Tunnel &t, const TunnelProviderProtocol &protocol) const {
    const Provider *p = provider(protocol.providerBundleIdentifier);
    return p && takesDefaultRoute(p->claim(protocol, t.routingTable()));
}

QStringList Daemon::publicRoutesOf(const Tunnel &t) const {
    QStringList routes;
    for (const Provider::NetworkClaim &c : claimsOf(t))
        routes += c.routes;
    return routerules::publicPrefixes(routes);
}

QString Daemon::routesNotice(const Tunnel &t, const TunnelProviderProtocol &protocol, Tunnel::ToldOf *told) const {
    // Asked first: most tunnels are split, and the others' routes are many.
    if (!runsFull(t, protocol))
        return {};
    QStringList taken;
    Tunnel::ToldOf covered;
    for (const auto &[key, other] : m_tunnels) {
        if (other == &t || other->uid() == t.uid())
            continue;
        const QStringList theirs = publicRoutesOf(*other);
        if (theirs.isEmpty())
            continue;
        taken += theirs;
        covered.insert(key, QSet<QString>(theirs.cbegin(), theirs.cend()));
    }
    taken.removeDuplicates();
    if (taken.isEmpty())
        return {};
    if (told)
        *told = std::move(covered);
    constexpr qsizetype kNamed = 8;
    QString list = taken.mid(0, kNamed).join(QStringLiteral(", "));
    if (taken.size() > kNamed)
        list += QStringLiteral(" and %1 more").arg(taken.size() - kNamed);
    return QStringLiteral("Traffic to %1 leaves through another user's VPN on this computer, not through this one").arg(list);
}

QString Daemon::announceRoutes(Tunnel &t, const TunnelProviderProtocol &protocol) {
    Tunnel::ToldOf told;
    const QString notice = routesNotice(t, protocol, &told);
    if (notice.isEmpty())
        return notice;
    log(LogType::Default, QStringLiteral("Tunnel %1 of uid %2: %3").arg(t.id()).arg(t.uid()).arg(notice));
    // What this run has been told need not be told again (a retry of the
    // same configuration); what it runs now is what the owner reads.
    if (t.isRunning())
        for (auto it = told.cbegin(); it != told.cend(); ++it)
            t.rememberToldOf(it.key(), it.value());
    return notice;
}

void Daemon::tellFullTunnels(const Tunnel &t, const std::optional<TunnelProviderProtocol> &before) {
    const QStringList now = publicRoutesOf(t);
    QStringList arrived = now;
    if (arrived.isEmpty())
        return;
    if (const Provider *p = before ? provider(before->providerBundleIdentifier) : nullptr) {
        const QStringList was = routerules::publicPrefixes(p->claim(*before, t.routingTable()).routes);
        const QSet<QString> known(was.cbegin(), was.cend());
        arrived.removeIf([&known](const QString &prefix) { return known.contains(prefix); });
        if (arrived.isEmpty())
            return;
    }
    const Tunnel::ToldKey key{t.uid(), t.id()};
    QList<Tunnel *> full;
    for (const auto &[k, other] : m_tunnels)
        if (other != &t && other->uid() != t.uid() && other->isRunning() && other->runningProtocol() &&
            runsFull(*other, *other->runningProtocol()) && other->toldOfNews(key, arrived))
            full << other;
    for (Tunnel *other : std::as_const(full))
        if (const QString notice = announceRoutes(*other, *other->runningProtocol()); !notice.isEmpty())
            broadcastStatus(other->uid(), other->id(), other->status(), notice);
}

bool Daemon::start(QString *why) {
    QString err;
    if (!makePrivateDir(m_options.stateDir, &err) || !makePrivateDir(m_options.runtimeDir, &err)) {
        if (why)
            *why = err;
        return false;
    }
    // What a crashed run left behind goes first, before any tunnel starts.
    for (const QString &line : Journal::recover(m_options.runtimeDir, m_options.stateDir))
        log(LogType::Default, QStringLiteral("Recovery: ") + line);
    QStringList problems;
    m_store.load(&problems);
    for (const QString &p : problems)
        log(LogType::Error, p);

    if (!listen(why))
        return false;

    for (uid_t uid : m_store.users())
        for (const TunnelConfiguration &c : m_store.list(uid)) {
            // On-Demand counts from its user's save, read before anything now.
            m_order.loaded(uid, c.id, {m_store.savedAtMs(uid, c.id), 0, 0});
            ensureTunnel(uid, c)->applyOnDemand();
        }
    log(LogType::Info, QStringLiteral("tovi-tunneld %1 listening on %2 (providers: %3)")
                           .arg(QStringLiteral(TOVI_VERSION), m_options.socketPath, availableProviders().join(", ")));
    return true;
}

void Daemon::shutdown(std::function<void()> done) {
    closeListener();
    auto remaining = std::make_shared<int>(0);
    auto finished = std::make_shared<bool>(false);
    auto finish = [done, finished] {
        if (*finished)
            return;
        *finished = true;
        done();
    };
    for (auto &[key, t] : m_tunnels) {
        if (!t->isRunning())
            continue;
        ++*remaining;
        connect(t, &Tunnel::retired, this, [remaining, finish] {
            if (--*remaining == 0)
                finish();
        });
        t->halt();
    }
    if (*remaining == 0)
        QMetaObject::invokeMethod(this, finish, Qt::QueuedConnection);
    else
        Clock::shared().after(m_options.stopGraceSeconds + 2.0, finish, this);
}

Tunnel *Daemon::ensureTunnel(uid_t uid, const TunnelConfiguration &config) {
    if (Tunnel *t = tunnel(uid, config.id)) {
        t->updateConfig(config);
        return t;
    }
    auto *t = new Tunnel(*this, uid, config);
    m_tunnels[{uid, config.id}] = t;
    const QString id = config.id;
    connect(t, &Tunnel::statusChanged, this, [this, uid, id](VpnStatus s) { broadcastStatus(uid, id, s); });
    connect(t, &Tunnel::retired, this, [this, t] {
        if (m_retiring.removeAll(t) > 0)
            t->deleteLater();
    });
    return t;
}

void Daemon::broadcastStatus(uid_t uid, const QString &configId, VpnStatus status, const QString &notice) {
    QCborMap ev;
    ev.insert(QStringLiteral("event"), kStatus);
    ev.insert(kConfig, configId);
    ev.insert(kStatus, int(status));
    if (const Tunnel *t = tunnel(uid, configId)) {
        tunnelproto::timesToCbor(t->times(), ev);
        if (const QString told = notice.isEmpty() ? t->startNotice() : notice; !told.isEmpty())
            ev.insert(QStringLiteral("notice"), told);
    }
    const QByteArray frame = tunnelproto::encodeFrame(ev);
    Q_EMIT statusEvent(uint(uid), configId, status);
    const QList<Client *> clients = m_clients.values();
    for (Client *c : clients)
        if (c->uid == uid && !c->dropped)
            send(c, frame);
}

bool Daemon::listen(QString *why) {
    auto fail = [&](const QString &what) {
        if (why)
            *why = what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    };
    const QString socketDir = QFileInfo(m_options.socketPath).absolutePath();
    QDir().mkpath(socketDir);
    ::chmod(QFile::encodeName(socketDir).constData(), 0755);
    // Bound and listening under a temporary name, then renamed: the socket
    // file never exists without a listener behind it.
    const QByteArray path = QFile::encodeName(m_options.socketPath);
    const QByteArray temp = path + ".new-" + QByteArray::number(::getpid());
    sockaddr_un addr{};
    if (size_t(temp.size()) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return fail(QStringLiteral("cannot listen on %1").arg(m_options.socketPath));
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, temp.constData(), size_t(temp.size()));
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return fail(QStringLiteral("cannot create the socket"));
    ::unlink(temp.constData());
    if (::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail(QStringLiteral("cannot bind %1").arg(m_options.socketPath));
    // Anyone may connect; what a caller may do is decided by its uid.
    ::chmod(temp.constData(), 0666);
    if (::listen(m_listenFd, 128) != 0 || ::rename(temp.constData(), path.constData()) != 0) {
        ::unlink(temp.constData());
        return fail(QStringLiteral("cannot listen on %1").arg(m_options.socketPath));
    }
    m_acceptNotifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &Daemon::onAcceptable);
    return true;
}

void Daemon::closeListener() {
    m_acceptRetry.cancel();
    delete m_acceptNotifier;
    m_acceptNotifier = nullptr;
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        ::unlink(QFile::encodeName(m_options.socketPath).constData());
    }
}

void Daemon::onAcceptable() {
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            m_acceptTroubleLogged = false;
            adopt(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        // Out of descriptors or memory: the listener stays, and is asked
        // again shortly instead of spinning on a connection it cannot take.
        if (!m_acceptTroubleLogged)
            log(LogType::Error, QStringLiteral("Cannot accept connections for now: %1")
                                    .arg(QString::fromLocal8Bit(std::strerror(errno))));
        m_acceptTroubleLogged = true;
        m_acceptNotifier->setEnabled(false);
        m_acceptRetry = Clock::shared().after(
            0.2,
            [this] {
                if (m_acceptNotifier) {
                    m_acceptNotifier->setEnabled(true);
                    onAcceptable();
                }
            },
            this);
        return;
    }
}

void Daemon::adopt(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        log(LogType::Error, QStringLiteral("Refused a connection whose peer could not be identified"));
        ::close(fd);
        return;
    }
    int mine = 0;
    for (const Client *c : std::as_const(m_clients))
        if (c->uid == cred.uid)
            ++mine;
    // Many users filling every place must still leave room for root and for
    // the person at the machine.
    const int total = int(m_clients.size());
    int cap = m_limits.connections;
    if (cred.uid != 0) {
        cap -= m_limits.reservedForRoot;
        if (total >= cap - m_limits.reservedForSessions && !m_policy->hasActiveSession(cred.uid))
            cap -= m_limits.reservedForSessions;
    }
    if (total >= cap || (cred.uid != 0 && mine >= m_limits.connectionsPerUid)) {
        // Once per burst: a flood of connections must not flood the log too.
        const double now = Clock::shared().monotonicSeconds();
        if (now - m_lastRefusalLog >= 10.0) {
            m_lastRefusalLog = now;
            log(LogType::Default, QStringLiteral("Refused a connection of uid %1: too many connections").arg(cred.uid));
        }
        ::close(fd);
        return;
    }
    auto *s = new QLocalSocket(this);
    if (!s->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(fd);
        delete s;
        return;
    }
    // Qt stops reading the socket when this much is buffered and unread.
    s->setReadBufferSize(64 * 1024);
    auto *c = new Client;
    c->socket = s;
    c->uid = cred.uid;
    c->pid = cred.pid;
    // Now, while the peer is surely the process that connected.
    c->startTime = SystemAccessPolicy::processStartTime(cred.pid);
    c->connection = ++m_connections;
    m_clients.insert(s, c);
    connect(s, &QLocalSocket::readyRead, this, [this, c] { pump(c); });
    connect(s, &QLocalSocket::bytesWritten, this, [this, c] { pump(c); });
    connect(s, &QLocalSocket::disconnected, this, [this, c] { peerClosed(c); });
}

// An app that quits writes its stops and exits at once: what it wrote is
// carried out all the same, also where a request before them waits on a
// worker. The connection goes once nothing it wrote is left.
void Daemon::peerClosed(Client *client) {
    if (client->dropped)
        return;
    client->peerGone = true;
    pump(client);
}

void Daemon::dropClient(Client *client, const QString &why) {
    if (client->dropped || !m_clients.remove(client->socket))
        return;
    if (!why.isEmpty())
        log(LogType::Default, QStringLiteral("Closed a connection of uid %1: %2").arg(client->uid).arg(why));
    client->dropped = true;
    client->frameTimer.cancel();
    client->socket->disconnect(this);
    client->socket->abort();
    client->socket->deleteLater();
    // Callers up the stack may still look at it.
    QMetaObject::invokeMethod(this, [client] { delete client; }, Qt::QueuedConnection);
}

qint64 Daemon::bufferedFor(uid_t uid) const {
    qint64 n = 0;
    for (const Client *c : std::as_const(m_clients))
        if (c->uid == uid)
            n += c->reader.buffered() + c->socket->bytesToWrite() + c->socket->bytesAvailable();
    return n;
}

void Daemon::send(Client *client, const QByteArray &frame) {
    if (client->dropped || client->peerGone)
        return;
    client->socket->write(frame);
    if (client->socket->bytesToWrite() > m_limits.dropAt) {
        dropClient(client, QStringLiteral("it does not read its replies"));
        return;
    }
    if (client->uid != 0 && bufferedFor(client->uid) > m_limits.bufferedPerUid)
        dropClient(client, QStringLiteral("its connections buffer too much"));
}

void Daemon::pump(Client *client) {
    bool waitingForPeer = false;
    while (!client->dropped) {
        // Back-pressure: unsent replies or unanswered requests pile up no further.
        if ((!client->peerGone && client->socket->bytesToWrite() > m_limits.pauseAt) || client->inFlight >= m_limits.inFlight)
            break;
        if (client->preparing)
            break;
        QByteArray body;
        const auto state = client->reader.nextBody(body);
        if (state == tunnelproto::FrameReader::State::frame) {
            // Stamped here: a stop read next comes after it, whatever waits.
            const ReadStamp stamp = readNow(client->connection);
            if (body.size() >= kLargeFrame) {
                prepareOffLoop(client, stamp, std::move(body));
                break;
            }
            QCborMap frame;
            if (!tunnelproto::FrameReader::decode(body, frame) || !frame.value(kId).isInteger() || !frame.value(kOp).isString()) {
                dropClient(client, QStringLiteral("a malformed frame"));
                return;
            }
            if (frame.value(kOp).toString() == QLatin1String("save")) {
                prepareOffLoop(client, stamp, {}, std::move(frame));
                break;
            }
            if (weighOffLoop(client, stamp, frame, nullptr))
                break;
            handleRequest(client, stamp, frame);
            continue;
        }
        if (state == tunnelproto::FrameReader::State::malformed) {
            dropClient(client, QStringLiteral("a malformed frame"));
            return;
        }
        if (client->socket->bytesAvailable() <= 0) {
            waitingForPeer = true;
            break;
        }
        client->reader.append(client->socket->read(64 * 1024));
        if (client->uid != 0 && bufferedFor(client->uid) > m_limits.bufferedPerUid) {
            dropClient(client, QStringLiteral("its connections buffer too much"));
            return;
        }
    }
    if (client->dropped)
        return;
    if (client->peerGone && waitingForPeer && !client->preparing) {
        dropClient(client);
        return;
    }
    // A frame started must be finished soon; a stalled one holds memory.
    if (!waitingForPeer || client->reader.buffered() == 0) {
        client->frameTimer.cancel();
    } else if (!client->frameTimer.isActive()) {
        QPointer<QLocalSocket> socket = client->socket;
        client->frameTimer = Clock::shared().after(
            m_limits.frameTimeout,
            [this, socket] {
                if (!socket)
                    return;
                if (Client *c = m_clients.value(socket.data()))
                    dropClient(c, QStringLiteral("an incomplete frame timed out"));
            },
            this);
    }
}

QCborMap Daemon::configEntry(const TunnelConfiguration &c, uid_t uid) const {
    return configEntry(tunnelproto::configToCbor(c), c.id, uid);
}

QCborMap Daemon::configEntry(QCborMap config, const QString &id, uid_t uid) const {
    if (!id.isEmpty())
        config.insert(QStringLiteral("id"), id);
    QCborMap m;
    m.insert(kConfig, config);
    Tunnel *t = tunnel(uid, id);
    m.insert(kStatus, int(t ? t->status() : VpnStatus::disconnected));
    if (t)
        tunnelproto::timesToCbor(t->times(), m);
    return m;
}

struct Daemon::Prepared {
    // A save's configuration, or why it is refused before anything else.
    std::optional<TunnelConfiguration> config;
    std::optional<Error> refusal;
    // Why the store could not keep it as given (checked after the provider's own checks).
    std::optional<Error> unstorable;
    QCborMap cbor;     // the configuration as replies carry it
    qint64 storedSize = 0;
    QString sizedId;   // the id its stored size was measured with
    // What the request's providers worked out ahead, kept right before it is performed.
    QList<std::pair<const Provider *, std::shared_ptr<const Provider::Weighing>>> weighings;
    // A start's reading of the route metrics in use, when a worker took one.
    std::optional<RouteMetricsReading> metrics;
};

std::shared_ptr<Daemon::Prepared> Daemon::prepare(const QCborMap &request, qint64 replyBudget) {
    auto p = std::make_shared<Prepared>();
    if (request.value(kOp).toString() != QLatin1String("save"))
        return p;
    auto refuse = [&](const QString &why) { p->refusal = vpnerr::make(vpnerr::configurationInvalid, why); };
    if (!request.value(kConfig).isMap()) {
        refuse(QStringLiteral("Invalid VPN configuration: \"config\" must be a map"));
        return p;
    }
    QString why;
    p->config = tunnelproto::configFromCbor(request.value(kConfig).toMap(), &why);
    if (!p->config) {
        refuse(QStringLiteral("Invalid VPN configuration: ") + why);
        return p;
    }
    // Nothing could ever start from it: it would only use up the quota.
    if (!p->config->protocol) {
        refuse(QStringLiteral("Invalid VPN configuration: it has no protocol"));
        return p;
    }
    // Whatever is accepted must come back the same from the store.
    p->cbor = tunnelproto::configToCbor(*p->config);
    const auto roundTrip = tunnelproto::configFromCbor(QCborValue::fromJsonValue(QCborValue(p->cbor).toJsonValue()).toMap());
    if (!roundTrip || !(*roundTrip == *p->config))
        p->unstorable = vpnerr::make(vpnerr::configurationInvalid,
                                     QStringLiteral("Invalid VPN configuration: a value cannot be stored as given"));
    // Measured with an id of the length the store gives, when it has none yet.
    TunnelConfiguration sized = *p->config;
    if (sized.id.isEmpty())
        sized.id = ConfigStore::idStandIn();
    QCborMap entry;
    entry.insert(kConfig, tunnelproto::configToCbor(sized));
    entry.insert(kStatus, int(VpnStatus::disconnected));
    if (!p->unstorable && QCborValue(entry).toCbor().size() > replyBudget)
        p->unstorable = vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("The VPN configuration is too large"));
    p->sizedId = sized.id;
    p->storedSize = ConfigStore::storedSize(sized);
    return p;
}

// Decoding a large frame, the checks of a save and the weighing of a large
// configuration take milliseconds that every other caller would wait: a
// worker does them, and the request goes on here once they are done. The
// connection reads nothing more meanwhile, so its requests keep their order.
void Daemon::prepareOffLoop(Client *client, const ReadStamp &stamp, QByteArray body, QCborMap frame) {
    client->preparing = true;
    QPointer<QLocalSocket> socket = client->socket;
    const qint64 budget = m_limits.replyBudget;
    QPointer<Daemon> self(this);
    // The providers outlive the workers: the destructor waits for them.
    std::vector<const Provider *> providers;
    for (const auto &p : m_providers)
        providers.push_back(p.get());
    m_decoder->start([self, socket, stamp, body = std::move(body), frame = std::move(frame), budget, providers]() mutable {
        const bool decoded = body.isEmpty() || tunnelproto::FrameReader::decode(body, frame);
        std::shared_ptr<Prepared> prepared = decoded ? prepare(frame, budget) : nullptr;
        if (prepared && prepared->config && prepared->config->protocol)
            for (const Provider *p : providers)
                if (p->identifier() == prepared->config->protocol->providerBundleIdentifier)
                    if (auto w = p->weigh(*prepared->config->protocol))
                        prepared->weighings.append({p, std::move(w)});
        QMetaObject::invokeMethod(self.data(), [self, socket, stamp, decoded, frame, prepared] {
            if (!self)
                return;
            self->resumeAfterWorker(socket.data(), [&](Client *c) {
                if (!decoded || !frame.value(kId).isInteger() || !frame.value(kOp).isString())
                    self->dropClient(c, QStringLiteral("a malformed frame"));
                else if (!self->weighOffLoop(c, stamp, frame, prepared))
                    self->handleRequest(c, stamp, frame, prepared);
            });
        }, Qt::QueuedConnection);
    });
}

void Daemon::resumeAfterWorker(QLocalSocket *socket, const std::function<void(Client *)> &then) {
    Client *c = socket ? m_clients.value(socket) : nullptr;
    if (!c || c->dropped)
        return;
    c->preparing = false;
    then(c);
    if (Client *again = m_clients.value(socket); again && !again->dropped)
        pump(again);
}

void Daemon::weighThen(const TunnelProviderProtocol &protocol, QObject *context,
                       std::function<void(const RouteMetricsReading &)> then) {
    const Provider *p = provider(protocol.providerBundleIdentifier);
    QPointer<QObject> guard(context);
    QPointer<Daemon> self(this);
    m_decoder->start([self, guard, p, protocol, then, read = metricsReader()] {
        std::shared_ptr<const Provider::Weighing> weighing = p ? p->weigh(protocol) : nullptr;
        const RouteMetricsReading reading = read();
        QMetaObject::invokeMethod(self.data(), [self, guard, p, weighing, then, reading] {
            if (!self || !guard)
                return;
            if (weighing)
                p->keep(weighing);
            then(reading);
        }, Qt::QueuedConnection);
    });
}

std::optional<TunnelProviderProtocol> Daemon::unweighed(uid_t uid, const QCborMap &request) const {
    const QString op = request.value(kOp).toString();
    const Tunnel *t = tunnel(uid, request.value(kConfig).toString());
    std::optional<TunnelProviderProtocol> protocol;
    if (op == QLatin1String("start") && t)
        protocol = t->config().protocol;
    else if (op == QLatin1String("message"))
        if (const Provider *runs = runningProvider(t))
            protocol = runs->updateFromMessage(*t->runningProtocol(), request.value(QStringLiteral("data")).toByteArray());
    const Provider *p = protocol ? provider(protocol->providerBundleIdentifier) : nullptr;
    if (!p || !p->needsWeighing(*protocol))
        return std::nullopt;
    return protocol;
}

bool Daemon::weighOffLoop(Client *client, const ReadStamp &stamp, const QCborMap &request,
                          std::shared_ptr<const Prepared> prepared) {
    const std::optional<TunnelProviderProtocol> protocol = unweighed(client->uid, request);
    if (!protocol)
        return false;
    client->preparing = true;
    QPointer<QLocalSocket> socket = client->socket;
    QPointer<Daemon> self(this);
    auto weighed = std::make_shared<Prepared>(prepared ? *prepared : Prepared{});
    const Provider *p = provider(protocol->providerBundleIdentifier);
    // A start reads the route metrics in use here too, not on the event loop.
    std::function<RouteMetricsReading()> read;
    if (request.value(kOp).toString() == QLatin1String("start"))
        read = metricsReader();
    m_decoder->start([self, socket, stamp, request, weighed, p, protocol = *protocol, read] {
        weighed->weighings.append({p, p->weigh(protocol)});
        if (read)
            weighed->metrics = read();
        QMetaObject::invokeMethod(self.data(), [self, socket, stamp, request, weighed] {
            if (self)
                self->resumeAfterWorker(socket.data(), [&](Client *c) { self->handleRequest(c, stamp, request, weighed); });
        }, Qt::QueuedConnection);
    });
    return true;
}

void Daemon::handleRequest(Client *client, const ReadStamp &stamp, const QCborMap &request,
                           std::shared_ptr<const Prepared> prepared) {
    const qint64 id = request.value(kId).toInteger();
    QPointer<QLocalSocket> socket = client->socket;
    ++client->inFlight;
    dispatch(Caller{client->uid, client->pid, client->startTime}, stamp, request, [this, socket, id](QCborMap body) {
        if (!socket)
            return;
        Client *c = m_clients.value(socket.data());
        if (!c || c->dropped)
            return;
        --c->inFlight;
        body.insert(QStringLiteral("re"), id);
        send(c, tunnelproto::encodeFrame(body));
        // Answers that come later may let waiting requests in.
        if (!c->dropped && c->inFlight + 1 >= m_limits.inFlight)
            QMetaObject::invokeMethod(this, [this, socket] {
                if (socket)
                    if (Client *again = m_clients.value(socket.data()))
                        pump(again);
            }, Qt::QueuedConnection);
    }, std::move(prepared));
}

bool Daemon::needsAuthorization(const Caller &caller, const QString &op, const QCborMap &request) const {
    if (caller.uid == 0)
        return false;
    // Whoever was allowed to start a tunnel may always end it, also once the
    // process that asks is gone (the app quits without waiting for the
    // answer). A uid reaches its own configurations only, and could end the
    // tunnel by removing one anyway; the stop's On-Demand part only ever
    // switches it off.
    if (op == QLatin1String("stop"))
        return false;
    if (op == QLatin1String("start"))
        return true;
    if (op == QLatin1String("message"))
        return isTunnelUpdate(caller.uid, request);
    if (op == QLatin1String("save")) {
        const QCborMap c = request.value(kConfig).toMap();
        return c.value(QStringLiteral("enabled")).toBool() && c.value(QStringLiteral("onDemand")).toBool();
    }
    return false;
}

bool Daemon::isTunnelUpdate(uid_t uid, const QCborMap &request) const {
    const Tunnel *t = tunnel(uid, request.value(kConfig).toString());
    // What the tunnel runs decides, not what was saved for its next start.
    const Provider *p = runningProvider(t);
    return p && p->updateFromMessage(*t->runningProtocol(), request.value(QStringLiteral("data")).toByteArray());
}

Error Daemon::lateRefusal() {
    // The code of a service that did not answer: to the app it is one.
    return vpnerr::make(vpnerr::serviceUnavailable,
                        QStringLiteral("The request came after the app stopped waiting for it; nothing was changed"));
}

bool Daemon::refuseIfLate(uid_t uid, const QCborMap &request, const Responder &respond, bool waited) {
    const QCborValue deadline = request.value(QLatin1String(tunnelproto::kDeadlineKey));
    if (deadline.isUndefined())
        return false;
    const QString op = request.value(kOp).toString();
    // A user's stop is carried out whenever it is read: it ends no run
    // begun after it was sent, so it cannot come too late.
    if (op == QLatin1String("stop") && request.contains(QLatin1String(tunnelproto::kSentAtKey)))
        return false;
    const bool change = op == QLatin1String("save") || op == QLatin1String("remove") || op == QLatin1String("start") ||
                        op == QLatin1String("stop") || (op == QLatin1String("message") && isTunnelUpdate(uid, request));
    if (!change)
        return false;
    std::optional<Error> why;
    if (!deadline.isInteger()) {
        why = vpnerr::make(vpnerr::protocolError, QStringLiteral("Invalid request deadline"));
    } else if (tunnelproto::bootClockMs() > deadline.toInteger()) {
        // After a wait for permission the app still reads this answer: it
        // gives up a little after the deadline it sends.
        log(LogType::Default, QStringLiteral("Refused \"%1\" of uid %2: %3").arg(op).arg(uid).arg(lateReason(waited)));
        why = waited ? permissionLate() : lateRefusal();
    }
    if (!why)
        return false;
    if (op == QLatin1String("message")) {
        respond(messageRefusal(uid, request, *why));
    } else {
        QCborMap body;
        body.insert(QStringLiteral("ok"), false);
        body.insert(QStringLiteral("error"), tunnelproto::errorToCbor(*why));
        respond(body);
    }
    return true;
}

void Daemon::handle(const Caller &caller, const QCborMap &request, Responder respond, quint64 connection) {
    dispatch(caller, readNow(connection), request, std::move(respond), nullptr);
}

ReadStamp Daemon::readNow(quint64 connection) { return {++m_reads, connection, tunnelproto::bootClockMs()}; }

namespace {
// The app's profile a configuration belongs to; null when it names none.
QUuid profileOf(const std::optional<TunnelProviderProtocol> &protocol) {
    const auto text = protocol ? protocol->providerString(QStringLiteral("profileId")) : std::nullopt;
    return text ? QUuid::fromString(*text) : QUuid();
}

bool switchesOnDemandOn(const QCborMap &request) {
    const QCborMap c = request.value(kConfig).toMap();
    return request.value(kOp).toString() == QLatin1String("save") && c.value(QStringLiteral("enabled")).toBool() &&
           c.value(kOnDemand).toBool();
}

QCborMap failure(const Error &e) {
    QCborMap body;
    body.insert(QStringLiteral("ok"), false);
    body.insert(QStringLiteral("error"), tunnelproto::errorToCbor(e));
    return body;
}
} // namespace

void Daemon::dispatch(const Caller &caller, const ReadStamp &stamp, const QCborMap &request, Responder respond,
                      std::shared_ptr<const Prepared> prepared) {
    // Before anything else, a permission prompt included.
    if (refuseIfLate(caller.uid, request, respond))
        return;
    const QString op = request.value(kOp).toString();
    const QCborValue sentAt = request.value(QLatin1String(tunnelproto::kSentAtKey));
    if (!sentAt.isUndefined() && !sentAt.isInteger() &&
        (op == QLatin1String("stop") || op == QLatin1String("start") || op == QLatin1String("save"))) {
        respond(failure(vpnerr::make(vpnerr::protocolError, op == QLatin1String("stop")
                                                                ? QStringLiteral("Invalid stop time")
                                                                : QStringLiteral("Invalid request time"))));
        return;
    }
    if (!prepared)
        prepared = prepare(request, m_limits.replyBudget);
    RequestOrder::TicketPtr ticket = takeUp(caller.uid, stamp, request, *prepared, respond);
    if (ticket && ticket->cancelled())
        return;
    if (op == QLatin1String("start") && m_options.startHoldSeconds > 0) {
        // Other requests are served meanwhile, as while a permission prompt is open.
        QPointer<Daemon> self(this);
        QTimer::singleShot(int(m_options.startHoldSeconds * 1000), this,
                           [self, caller, stamp, request, respond, prepared, ticket] {
                               if (self)
                                   self->authorizeAndPerform(caller, stamp, request, respond, prepared, ticket, true);
                           });
        return;
    }
    authorizeAndPerform(caller, stamp, request, std::move(respond), std::move(prepared), std::move(ticket), false);
}

OrderSubject Daemon::subjectOf(uid_t uid, const QCborMap &request, const Prepared &prepared) const {
    OrderSubject s{uid, {}, {}};
    if (request.value(kOp).toString() == QLatin1String("start")) {
        s.configId = request.value(kConfig).toString();
        if (const Tunnel *t = tunnel(uid, s.configId))
            s.profile = profileOf(t->config().protocol);
    } else if (prepared.config) {
        s.configId = targetOfSave(uid, prepared);
        s.profile = profileOf(prepared.config->protocol);
    }
    return s;
}

RequestOrder::TicketPtr Daemon::takeUp(uid_t uid, const ReadStamp &stamp, const QCborMap &request,
                                       const Prepared &prepared, const Responder &respond) {
    const QString op = request.value(kOp).toString();
    const bool start = op == QLatin1String("start");
    if (!start && !switchesOnDemandOn(request))
        return nullptr;
    const OrderSubject subject = subjectOf(uid, request, prepared);
    if (subject.configId.isEmpty() && subject.profile.isNull())
        return nullptr;
    const QCborValue deadline = request.value(QLatin1String(tunnelproto::kDeadlineKey));
    QPointer<Daemon> self(this);
    return m_order.enlist(
        subject, start ? RequestOrder::Kind::start : RequestOrder::Kind::onDemandOn, SentKey::of(stamp, request),
        [self, uid, op, respond](RequestOrder::Overtaken why) {
            if (self)
                self->answerOvertaken(uid, op, why, respond);
        },
        deadline.isInteger() ? std::optional(deadline.toInteger()) : std::nullopt);
}

void Daemon::answerOvertaken(uid_t uid, const QString &op, RequestOrder::Overtaken why, const Responder &respond) {
    switch (why) {
    case RequestOrder::Overtaken::byStop:
    case RequestOrder::Overtaken::bySave:
        log(LogType::Default, QStringLiteral("Cancelled \"%1\" of uid %2: a %3 sent after it came first")
                                  .arg(op)
                                  .arg(uid)
                                  .arg(why == RequestOrder::Overtaken::byStop ? QStringLiteral("stop")
                                                                               : QStringLiteral("save")));
        respond(failure(why == RequestOrder::Overtaken::byStop ? cancelledByStop() : cancelledBySave()));
        return;
    case RequestOrder::Overtaken::late:
        log(LogType::Default, QStringLiteral("Refused \"%1\" of uid %2: %3").arg(op).arg(uid).arg(lateReason(true)));
        respond(failure(permissionLate()));
        return;
    }
}

QString Daemon::targetOfSave(uid_t uid, const Prepared &prepared) const {
    if (!prepared.config)
        return {};
    if (!prepared.config->id.isEmpty())
        return prepared.config->id;
    return configOfProfile(uid, profileOf(prepared.config->protocol));
}

Error Daemon::cancelledBySave() {
    return vpnerr::make(vpnerr::requestCancelled, QStringLiteral("A save sent after this request replaced it"));
}

Error Daemon::cancelledByStop() {
    return vpnerr::make(vpnerr::requestCancelled, QStringLiteral("A stop sent after this request cancelled it"));
}

Error Daemon::permissionLate() {
    return vpnerr::make(vpnerr::permissionTimedOut,
                        QStringLiteral("The permission answer did not come in time; nothing was changed"));
}

void Daemon::authorizeAndPerform(const Caller &caller, const ReadStamp &stamp, const QCborMap &request,
                                 Responder respond, std::shared_ptr<const Prepared> prepared,
                                 RequestOrder::TicketPtr ticket, bool held) {
    if (ticket && ticket->cancelled())
        return;
    const QString op = request.value(kOp).toString();
    if (!needsAuthorization(caller, op, request)) {
        if (m_order.admit(ticket))
            perform(caller, stamp, request, respond, *prepared, held);
        return;
    }
    QPointer<Daemon> self(this);
    auto answered = std::make_shared<bool>(false);
    AccessPolicy::Withdraw withdraw =
        m_policy->authorize(caller, [self, caller, stamp, request, respond, op, prepared, ticket, answered](bool allowed) {
            *answered = true;
            if (!self || !self->m_order.admit(ticket))
                return;
            if (allowed) {
                self->perform(caller, stamp, request, respond, *prepared, true);
                return;
            }
            self->log(LogType::Default, QStringLiteral("Refused \"%1\" of uid %2: not permitted to change the network")
                                            .arg(op.left(40))
                                            .arg(caller.uid));
            const Error refusal =
                vpnerr::make(vpnerr::permissionDenied, QStringLiteral("Not permitted to change this computer's network"));
            if (op == QLatin1String("message")) {
                respond(self->messageRefusal(caller.uid, request, refusal));
                return;
            }
            respond(failure(refusal));
        });
    // Cancelled while it waits: the person is asked no more.
    if (ticket && !*answered && withdraw)
        ticket->setWithdraw(std::move(withdraw));
}

QCborMap Daemon::messageRefusal(uid_t uid, const QCborMap &request, const Error &why) const {
    // In the format of the provider that runs, which the message went to.
    const Tunnel *t = tunnel(uid, request.value(kConfig).toString());
    const Provider *p = runningProvider(t);
    QCborMap body;
    if (p) {
        if (auto reply = p->refusalReply(request.value(QStringLiteral("data")).toByteArray(), why.message())) {
            body.insert(QStringLiteral("ok"), true);
            body.insert(QStringLiteral("reply"), *reply);
            return body;
        }
    }
    body.insert(QStringLiteral("ok"), false);
    body.insert(QStringLiteral("error"), tunnelproto::errorToCbor(why));
    return body;
}

void Daemon::afterWrite(uid_t uid, const Responder &respond, const std::optional<Error> &error, const QString &configId) {
    if (!error)
        return;
    // The store went back to what is on disk: so do the tunnels.
    QCborMap body;
    body.insert(QStringLiteral("ok"), false);
    body.insert(QStringLiteral("error"), tunnelproto::errorToCbor(*error));
    if (auto back = m_store.get(uid, configId)) {
        ensureTunnel(uid, *back);
    } else if (Tunnel *t = tunnel(uid, configId)) {
        m_tunnels.erase({uid, configId});
        m_order.forget(uid, configId);
        m_retiring.append(t);
        t->remove();
    }
    respond(body);
}

QString Daemon::configOfProfile(uid_t uid, const QUuid &profile) const {
    if (profile.isNull())
        return {};
    for (const TunnelConfiguration &c : m_store.list(uid))
        if (profileOf(c.protocol) == profile)
            return c.id;
    return {};
}

bool Daemon::switchOnDemandOff(uid_t uid, Tunnel &tunnel, const SentKey &stop, const Responder &respond) {
    std::optional<TunnelConfiguration> c = m_store.get(uid, tunnel.id());
    // A save sent after the stop is the newer wish.
    if (!c || !c->onDemandEnabled || !m_order.savedBy(uid, tunnel.id()).before(stop))
        return false;
    c->onDemandEnabled = false;
    QPointer<Daemon> self(this);
    const QString id = c->id;
    // Answered once On-Demand off is on disk, as a save is.
    const TunnelConfiguration saved = m_store.save(uid, *c, [self, uid, respond, id](std::optional<Error> e) {
        if (self)
            self->afterWrite(uid, respond, e, id);
        if (self && !e) {
            QCborMap body;
            body.insert(QStringLiteral("ok"), true);
            respond(body);
        }
    });
    ensureTunnel(uid, saved);
    return true;
}

void Daemon::perform(const Caller &caller, const ReadStamp &stamp, const QCborMap &request, const Responder &respond,
                     const Prepared &prepared, bool waited) {
    // A permission answer or a held start can take longer than the sender waits.
    if (refuseIfLate(caller.uid, request, respond, waited))
        return;
    // Weighed on a worker: kept now, so that what follows finds it done.
    for (const auto &[p, weighing] : prepared.weighings)
        if (p && weighing)
            p->keep(weighing);
    const uid_t uid = caller.uid;
    const QString op = request.value(kOp).toString();
    auto ok = [&respond](QCborMap body) {
        body.insert(QStringLiteral("ok"), true);
        respond(std::move(body));
    };
    const QString configId = request.value(kConfig).isString() ? request.value(kConfig).toString() : QString();
    const Error stale = vpnerr::make(vpnerr::configurationStale, QStringLiteral("The VPN configuration no longer exists"));

    try {
        if (op == QLatin1String("hello")) {
            QCborMap r;
            r.insert(QStringLiteral("version"), QStringLiteral(TOVI_VERSION));
            r.insert(QStringLiteral("protocol"), kTunnelProtocolVersion);
            r.insert(QStringLiteral("providers"), QCborArray::fromStringList(availableProviders()));
            ok(r);
        } else if (op == QLatin1String("list")) {
            // What fits in one reply, in order; the ids of the rest, which
            // the app fetches one by one.
            QCborArray arr;
            QCborArray more;
            qint64 used = 256;
            for (const TunnelConfiguration &c : m_store.list(uid)) {
                QCborMap entry = configEntry(c, uid);
                const qint64 size = QCborValue(entry).toCbor().size();
                if (more.isEmpty() && used + size <= m_limits.replyBudget) {
                    arr.append(entry);
                    used += size;
                } else {
                    more.append(c.id);
                }
            }
            QCborMap r;
            r.insert(QStringLiteral("configs"), arr);
            if (!more.isEmpty())
                r.insert(QStringLiteral("more"), more);
            ok(r);
        } else if (op == QLatin1String("get")) {
            auto c = m_store.get(uid, configId);
            if (!c)
                throw stale;
            ok(configEntry(*c, uid));
        } else if (op == QLatin1String("save")) {
            const Prepared &p = prepared;
            if (p.refusal)
                throw *p.refusal;
            const TunnelConfiguration &c = *p.config;
            {
                const QString pid = c.protocol->providerBundleIdentifier;
                if (Provider *pr = provider(pid)) {
                    if (auto e = pr->validate(*c.protocol))
                        throw *e;
                } else if (pid != QLatin1String(kWireGuardProviderId) && pid != QLatin1String(kOpenVPNProviderId)) {
                    throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("No tunnel provider \"%1\"").arg(pid));
                }
            }
            if (p.unstorable)
                throw *p.unstorable;
            // Answered once the file is written, off the event loop.
            QPointer<Daemon> self(this);
            const SentKey sentBy = SentKey::of(stamp, request);
            auto saved = std::make_shared<TunnelConfiguration>();
            const QCborMap cbor = p.cbor;
            *saved = m_store.save(uid, c, [self, uid, respond, saved, cbor](std::optional<Error> e) {
                if (self)
                    self->afterWrite(uid, respond, e, saved->id);
                if (self && !e)
                    respond([&] {
                        QCborMap body = self->configEntry(cbor, saved->id, uid);
                        body.insert(QStringLiteral("ok"), true);
                        return body;
                    }());
            }, ConfigStore::Measured{p.storedSize, p.sizedId}, sentBy.sentMs);
            Tunnel *t = ensureTunnel(uid, *saved);
            m_order.saved({uid, saved->id, profileOf(saved->protocol)}, sentBy);
            // A switch-on that finds the run under way keeps it from a stop sent before it.
            if (switchesOnDemandOn(request) && t->isRunning())
                m_order.runJoined(uid, saved->id, sentBy);
            t->applyOnDemand();
        } else if (op == QLatin1String("remove")) {
            QPointer<Daemon> self(this);
            if (!m_store.remove(uid, configId, [self, uid, respond, configId](std::optional<Error> e) {
                    if (self)
                        self->afterWrite(uid, respond, e, configId);
                    if (self && !e) {
                        QCborMap body;
                        body.insert(QStringLiteral("ok"), true);
                        respond(body);
                    }
                }))
                throw stale;
            auto it = m_tunnels.find({uid, configId});
            m_order.forget(uid, configId);
            if (it != m_tunnels.end()) {
                Tunnel *t = it->second;
                m_tunnels.erase(it);
                m_retiring.append(t);
                t->remove();
            }
        } else if (op == QLatin1String("start")) {
            Tunnel *t = tunnel(uid, configId);
            if (!t)
                throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("The VPN configuration no longer exists"));
            QString why;
            auto options = tunnelproto::optionsFromCbor(request.value(QStringLiteral("options")).toMap(), &why);
            if (!options)
                throw vpnerr::make(vpnerr::configurationInvalid, QStringLiteral("Invalid start options: ") + why);
            t->start(*options, SentKey::of(stamp, request), false, prepared.metrics);
            QCborMap r;
            r.insert(kStatus, int(t->status()));
            tunnelproto::timesToCbor(t->times(), r);
            // Never a refusal: one small route must not keep a full tunnel down.
            if (t->runningProtocol())
                if (const QString notice = announceRoutes(*t, *t->runningProtocol()); !notice.isEmpty())
                    r.insert(QStringLiteral("notice"), notice);
            ok(r);
        } else if (op == QLatin1String("stop")) {
            // An app that has not read the configurations yet names the profile.
            QUuid profile = QUuid::fromString(request.value(kProfile).toString());
            const QString target = configId.isEmpty() ? configOfProfile(uid, profile) : configId;
            Tunnel *t = tunnel(uid, target);
            if (profile.isNull() && t)
                profile = profileOf(t->config().protocol);
            const SentKey key = SentKey::of(stamp, request);
            const bool onDemandOff = request.value(kOnDemand) == QCborValue(false);
            // Told whether or not the configuration or its tunnel exists yet:
            // a first save still on its way meets it by profile.
            const RequestOrder::StopOutcome outcome = m_order.stop({uid, target, profile}, key, onDemandOff);
            if (t) {
                if (request.value(QLatin1String(tunnelproto::kSentAtKey)).isInteger())
                    t->endIfBegunBefore(outcome);
                else
                    t->stop();
            }
            // The session ends on a later turn: On-Demand is off by then.
            if (!t || !onDemandOff || !switchOnDemandOff(uid, *t, key, respond))
                ok({});
        } else if (op == QLatin1String("lastError")) {
            Tunnel *t = tunnel(uid, configId);
            QCborMap r;
            if (t && t->lastError())
                r.insert(QStringLiteral("error"), tunnelproto::errorToCbor(*t->lastError()));
            else
                r.insert(QStringLiteral("error"), QCborValue(nullptr));
            ok(r);
        } else if (op == QLatin1String("message")) {
            Tunnel *t = tunnel(uid, configId);
            const QByteArray data = request.value(QStringLiteral("data")).toByteArray();
            if (!t)
                throw vpnerr::make(vpnerr::messageRefused, QStringLiteral("The tunnel is not running"));
            // A live update is a new configuration for a running tunnel: it
            // must not take over what another user's tunnel holds either.
            // Weighed again by the tunnel right before it applies the change.
            // Built from what the tunnel runs: a save since then changes its
            // next start, not what this message changes.
            std::optional<TunnelProviderProtocol> change;
            const Provider *runs = runningProvider(t);
            if (runs)
                change = runs->updateFromMessage(*t->runningProtocol(), data);
            if (change) {
                // Weighed with the table its default routes would go into.
                std::optional<Error> e = t->holdRoutingTable(*change);
                if (!e)
                    e = updateRefusal(*t, *change);
                if (e) {
                    t->settleRoutingTable();
                    respond(messageRefusal(uid, request, *e));
                    return;
                }
            }
            const QCborValue deadline = request.value(QLatin1String(tunnelproto::kDeadlineKey));
            const std::optional<qint64> until =
                deadline.isInteger() ? std::optional(deadline.toInteger()) : std::nullopt;
            QPointer<Daemon> self(this);
            QPointer<Tunnel> updated(t);
            t->sendMessage(data, change, until, [self, updated, runs, change, respond](std::optional<QByteArray> bytes) {
                QCborMap r;
                r.insert(QStringLiteral("ok"), true);
                r.insert(QStringLiteral("reply"), bytes ? QCborValue(*bytes) : QCborValue(nullptr));
                // An update that leaves the tunnel full tells what its start would.
                if (self && updated && change && bytes && runs->acceptedUpdate(*bytes))
                    if (const QString notice = self->announceRoutes(*updated, *change); !notice.isEmpty())
                        r.insert(QStringLiteral("notice"), notice);
                respond(r);
            });
        } else {
            throw vpnerr::make(vpnerr::protocolError, QStringLiteral("Unknown request \"%1\"").arg(op.left(40)));
        }
    } catch (const Error &e) {
        QCborMap body;
        body.insert(QStringLiteral("ok"), false);
        body.insert(QStringLiteral("error"), tunnelproto::errorToCbor(e));
        respond(body);
    }
}

} // namespace tovi::tunneld
