#include "RouteRules.h"

#include <QHostAddress>
#include <QSet>
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace tovi::tunneld::routerules {

namespace {

using U128 = unsigned __int128;

struct Prefix {
    bool v6 = false;
    U128 start = 0; // as a 128-bit number; IPv4 in the low 32 bits
    int length = 0;
};

std::optional<Prefix> parse(const QString &text) {
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    QHostAddress a;
    if (!a.setAddress(slash < 0 ? text : text.left(slash)))
        return std::nullopt;
    Prefix p;
    if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        p.start = a.toIPv4Address();
    } else if (a.protocol() == QAbstractSocket::IPv6Protocol) {
        p.v6 = true;
        const Q_IPV6ADDR b = a.toIPv6Address();
        for (int i = 0; i < 16; ++i)
            p.start = (p.start << 8) | b[i];
    } else {
        return std::nullopt;
    }
    const int bits = p.v6 ? 128 : 32;
    bool ok = true;
    p.length = slash < 0 ? bits : text.mid(slash + 1).toInt(&ok);
    if (!ok || p.length < 0 || p.length > bits)
        return std::nullopt;
    const int host = bits - p.length;
    if (host >= 128)
        p.start = 0;
    else
        p.start &= ~((U128(1) << host) - 1);
    return p;
}

// Last address of the prefix.
U128 endOf(const Prefix &p) {
    const int host = (p.v6 ? 128 : 32) - p.length;
    return host >= 128 ? ~U128(0) : p.start + ((U128(1) << host) - 1);
}

bool coversAll(std::vector<Prefix> list, bool v6) {
    if (list.empty())
        return false;
    std::sort(list.begin(), list.end(), [](const Prefix &a, const Prefix &b) { return a.start < b.start; });
    const U128 last = v6 ? ~U128(0) : U128(0xffffffffu);
    U128 next = 0; // first address not covered yet
    for (const Prefix &p : list) {
        if (p.start > next)
            return false;
        const U128 end = endOf(p);
        if (end == last)
            return true;
        next = std::max(next, end + 1);
    }
    return false;
}

// Everything but the public addresses, per family, sorted and apart.
const std::vector<Prefix> &notPublic(bool v6) {
    static const auto make = [](std::initializer_list<const char *> texts) {
        std::vector<Prefix> out;
        for (const char *t : texts)
            out.push_back(*parse(QString::fromLatin1(t)));
        std::sort(out.begin(), out.end(), [](const Prefix &a, const Prefix &b) { return a.start < b.start; });
        return out;
    };
    static const std::vector<Prefix> four =
        make({"10.0.0.0/8", "100.64.0.0/10", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16"});
    static const std::vector<Prefix> six = make({"fc00::/7", "fe80::/10"});
    return v6 ? six : four;
}

// How many public addresses of one family the prefixes cover together.
long double publicCount(std::vector<Prefix> list) {
    if (list.empty())
        return 0;
    std::sort(list.begin(), list.end(), [](const Prefix &a, const Prefix &b) { return a.start < b.start; });
    const bool v6 = list.front().v6;
    long double count = 0;
    auto add = [&](U128 first, U128 last) {
        count += static_cast<long double>(last - first) + 1;
        for (const Prefix &n : notPublic(v6)) {
            const U128 from = std::max(first, n.start);
            const U128 to = std::min(last, endOf(n));
            if (from <= to)
                count -= static_cast<long double>(to - from) + 1;
        }
    };
    // Merged first, so that overlaps count once.
    U128 first = list.front().start;
    U128 last = endOf(list.front());
    for (const Prefix &p : list) {
        if (p.start > last && p.start - last > 1) {
            add(first, last);
            first = p.start;
            last = endOf(p);
        } else {
            last = std::max(last, endOf(p));
        }
    }
    add(first, last);
    return count;
}

// Leading bits two numbers of one family share.
int commonBits(U128 a, U128 b, bool v6) {
    const int width = v6 ? 128 : 32;
    const U128 x = a ^ b;
    const auto high = quint64(x >> 64);
    const int used = high != 0 ? 128 - std::countl_zero(high) : 64 - std::countl_zero(quint64(x)); // significant bits of x
    return width - used;
}

// Prefixes of one family merged into sorted ranges apart from each other,
// so that whether one lies in them is a binary search.
using Ranges = std::vector<std::pair<U128, U128>>;

Ranges merged(std::vector<Prefix> list) {
    std::sort(list.begin(), list.end(), [](const Prefix &a, const Prefix &b) { return a.start < b.start; });
    Ranges ranges;
    for (const Prefix &p : list) {
        if (!ranges.empty() && (p.start <= ranges.back().second || p.start - ranges.back().second == 1))
            ranges.back().second = std::max(ranges.back().second, endOf(p));
        else
            ranges.emplace_back(p.start, endOf(p));
    }
    return ranges;
}

bool holds(const Ranges &ranges, U128 first, U128 last) {
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), first,
                                        [](U128 v, const std::pair<U128, U128> &r) { return v < r.first; });
    return after != ranges.begin() && std::prev(after)->second >= last;
}

} // namespace

bool claimsDefaultRoute(const QStringList &prefixes) {
    std::vector<Prefix> v4;
    std::vector<Prefix> v6;
    for (const QString &text : prefixes) {
        const auto p = parse(text);
        if (!p)
            continue;
        if (p->length < kShortestPlainPrefix)
            return true;
        (p->v6 ? v6 : v4).push_back(*p);
    }
    return coversAll(v4, false) || coversAll(v6, true);
}

double publicShare(const QStringList &prefixes, bool v6) {
    std::vector<Prefix> list;
    for (const QString &text : prefixes)
        if (const auto p = parse(text); p && p->v6 == v6)
            list.push_back(*p);
    return double(publicCount(std::move(list)) / std::ldexp(1.0L, v6 ? 128 : 32));
}

bool takesPublicSpace(const QStringList &prefixes) {
    const double bound = std::ldexp(1.0, -kPublicShareBits);
    return publicShare(prefixes, false) > bound || publicShare(prefixes, true) > bound;
}

bool addsPublicSpace(const QStringList &before, const QStringList &after) {
    for (const bool v6 : {false, true}) {
        // What `before` covers and what is not public anyway, merged into
        // ranges apart from each other: a range of `after` is covered when
        // one of them holds it.
        std::vector<Prefix> covered = notPublic(v6);
        for (const QString &text : before)
            if (const auto p = parse(text); p && p->v6 == v6)
                covered.push_back(*p);
        const Ranges ranges = merged(std::move(covered));
        for (const QString &text : after) {
            const auto p = parse(text);
            if (!p || p->v6 != v6)
                continue;
            if (!holds(ranges, p->start, endOf(*p)))
                return true;
        }
    }
    return false;
}

QStringList publicPrefixes(const QStringList &prefixes) {
    QStringList out;
    for (const QString &text : prefixes)
        if (const auto p = parse(text); p && publicCount({*p}) > 0)
            out << text;
    return out;
}

bool contains(const QString &prefix, const QString &address) {
    const auto p = parse(prefix);
    const auto a = parse(address);
    if (!p || !a || p->v6 != a->v6)
        return false;
    // The address's own prefix length does not matter, only where it is.
    const auto host = parse(address.section(QLatin1Char('/'), 0, 0));
    return host && host->start >= p->start && host->start <= endOf(*p);
}

qsizetype firstWithin(const QStringList &prefixes, const QStringList &addresses) {
    if (prefixes.isEmpty() || addresses.isEmpty())
        return -1;
    std::vector<Prefix> lists[2];
    for (const QString &text : prefixes)
        if (const auto p = parse(text))
            lists[p->v6].push_back(*p);
    const Ranges ranges[2] = {merged(std::move(lists[0])), merged(std::move(lists[1]))};
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        // The address's own prefix length does not matter, only where it is.
        const auto host = parse(addresses[i].section(QLatin1Char('/'), 0, 0));
        if (host && holds(ranges[host->v6], host->start, host->start))
            return i;
    }
    return -1;
}

bool isPrivate(const QString &address) {
    static const QStringList ranges{QStringLiteral("10.0.0.0/8"), QStringLiteral("172.16.0.0/12"),
                                    QStringLiteral("192.168.0.0/16"), QStringLiteral("100.64.0.0/10"),
                                    QStringLiteral("fc00::/7")};
    return std::any_of(ranges.begin(), ranges.end(), [&](const QString &r) { return contains(r, address); });
}

QList<QStringList> routeSources(const QList<QStringList> &peerRoutes, const QStringList &addresses) {
    QList<QStringList> out;
    for (const QStringList &routes : peerRoutes)
        out.append(QStringList(routes.size()));
    std::vector<std::vector<std::optional<Prefix>>> parsed(size_t(peerRoutes.size()));
    bool parsedYet = false;
    for (const bool v6 : {false, true}) {
        const int width = v6 ? 128 : 32;
        QStringList hosts; // the family's addresses, prefix length dropped
        QSet<QString> seen;
        std::vector<U128> starts;
        for (const QString &a : addresses) {
            const QString host = a.section(QLatin1Char('/'), 0, 0);
            const auto p = parse(host);
            if (!p || p->v6 != v6 || seen.contains(host))
                continue;
            seen.insert(host);
            hosts << host;
            starts.push_back(p->start);
        }
        if (hosts.size() < 2)
            continue;
        if (!parsedYet) {
            parsedYet = true;
            for (qsizetype peer = 0; peer < peerRoutes.size(); ++peer)
                for (const QString &r : peerRoutes[peer])
                    parsed[size_t(peer)].push_back(parse(r));
        }
        // A route's score for an address is the bits they share, at most its
        // length; the addresses sorted, the one sharing the most with a route
        // is next to where the route would go, and those sharing at least n
        // bits with it lie together.
        const size_t n = starts.size();
        std::vector<qsizetype> byStart(n); // address indexes, by address
        for (size_t i = 0; i < n; ++i)
            byStart[i] = qsizetype(i);
        std::stable_sort(byStart.begin(), byStart.end(),
                         [&](qsizetype a, qsizetype b) { return starts[size_t(a)] < starts[size_t(b)]; });
        std::vector<U128> sorted(n);
        for (size_t i = 0; i < n; ++i)
            sorted[i] = starts[size_t(byStart[i])];
        auto mostShared = [&](U128 start) {
            const auto at = std::lower_bound(sorted.begin(), sorted.end(), start);
            int best = 0;
            if (at != sorted.end())
                best = commonBits(start, *at, v6);
            if (at != sorted.begin())
                best = std::max(best, commonBits(start, *std::prev(at), v6));
            return best;
        };
        // The smallest address index within sorted places [from, to), of
        // those `counted`: a sparse table of minima.
        constexpr qsizetype kNone = std::numeric_limits<qsizetype>::max();
        auto minima = [n](const std::vector<qsizetype> &level0) {
            std::vector<std::vector<qsizetype>> table{level0};
            for (size_t span = 2; span <= n; span *= 2) {
                const std::vector<qsizetype> &below = table.back();
                std::vector<qsizetype> level(n - span + 1);
                for (size_t i = 0; i < level.size(); ++i)
                    level[i] = std::min(below[i], below[i + span / 2]);
                table.push_back(std::move(level));
            }
            return table;
        };
        auto smallest = [](const std::vector<std::vector<qsizetype>> &table, size_t from, size_t to) {
            const int k = std::bit_width(to - from) - 1;
            return std::min(table[size_t(k)][from], table[size_t(k)][to - (size_t(1) << k)]);
        };
        const auto firstIndex = minima(byStart);
        // Per peer: the sorted places of the addresses its routes favour most
        // (several on a tie), as ranges apart; none for a peer without routes
        // of the family.
        std::vector<std::vector<std::pair<size_t, size_t>>> favoured(size_t(peerRoutes.size()));
        for (qsizetype peer = 0; peer < peerRoutes.size(); ++peer) {
            int best = -1;
            for (const std::optional<Prefix> &p : parsed[size_t(peer)])
                if (p && p->v6 == v6)
                    best = std::max(best, std::min(mostShared(p->start), p->length));
            if (best < 0)
                continue;
            auto &ranges = favoured[size_t(peer)];
            const U128 host = width - best >= 128 ? ~U128(0) : (U128(1) << (width - best)) - 1;
            for (const std::optional<Prefix> &p : parsed[size_t(peer)]) {
                if (!p || p->v6 != v6 || p->length < best)
                    continue;
                const U128 first = p->start & ~host;
                const auto from = std::lower_bound(sorted.begin(), sorted.end(), first);
                const auto to = std::upper_bound(from, sorted.end(), first | host);
                if (from != to)
                    ranges.emplace_back(size_t(from - sorted.begin()), size_t(to - sorted.begin()));
            }
            // Of one length, two such ranges are the same or apart.
            std::sort(ranges.begin(), ranges.end());
            ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
        }
        auto count = [](const std::vector<std::pair<size_t, size_t>> &ranges) {
            size_t c = 0;
            for (const auto &[from, to] : ranges)
                c += to - from;
            return c;
        };
        // Per address: the peers that favour it alone.
        std::vector<qsizetype> solelyFavoured(n, 0);
        for (const auto &ranges : favoured)
            if (count(ranges) == 1)
                ++solelyFavoured[size_t(byStart[ranges.front().first])];
        std::vector<qsizetype> unclaimed(n);
        for (size_t i = 0; i < n; ++i)
            unclaimed[i] = solelyFavoured[size_t(byStart[i])] == 0 ? byStart[i] : kNone;
        const auto firstUnclaimed = minima(unclaimed);
        for (qsizetype peer = 0; peer < peerRoutes.size(); ++peer) {
            const auto &mine = favoured[size_t(peer)];
            if (mine.empty())
                continue;
            qsizetype chosen = kNone;
            qsizetype free = kNone;
            for (const auto &[from, to] : mine) {
                chosen = std::min(chosen, smallest(firstIndex, from, to));
                free = std::min(free, smallest(firstUnclaimed, from, to));
            }
            // A peer that favours several is none of those counted: it takes
            // the first of them no other peer favours alone.
            if (count(mine) > 1 && free != kNone)
                chosen = free;
            for (qsizetype r = 0; r < peerRoutes[peer].size(); ++r) {
                const auto &p = parsed[size_t(peer)][size_t(r)];
                if (p && p->v6 == v6)
                    out[peer][r] = hosts[chosen];
            }
        }
    }
    return out;
}

QList<QStringList> rulesOnly(const QList<QStringList> &changes) {
    QList<QStringList> out;
    for (const QStringList &args : changes)
        if (args.value(1) == QLatin1String("rule"))
            out << args;
    return out;
}

} // namespace tovi::tunneld::routerules
