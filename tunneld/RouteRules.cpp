#include "RouteRules.h"

#include <QHostAddress>
#include <algorithm>
#include <bit>
#include <cmath>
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
    // Parsed once: each route is weighed against every address.
    std::vector<std::vector<std::optional<Prefix>>> parsed(size_t(peerRoutes.size()));
    bool parsedYet = false;
    for (const bool v6 : {false, true}) {
        QStringList hosts; // the family's addresses, prefix length dropped
        std::vector<U128> starts;
        for (const QString &a : addresses) {
            const QString host = a.section(QLatin1Char('/'), 0, 0);
            const auto p = parse(host);
            if (!p || p->v6 != v6 || hosts.contains(host))
                continue;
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
        // Per peer: the addresses its routes favour most (several on a tie);
        // empty for a peer without routes of the family.
        std::vector<std::vector<qsizetype>> favoured(size_t(peerRoutes.size()));
        for (qsizetype peer = 0; peer < peerRoutes.size(); ++peer) {
            std::vector<int> score(starts.size(), -1);
            for (const std::optional<Prefix> &p : parsed[size_t(peer)]) {
                if (!p || p->v6 != v6)
                    continue;
                for (size_t i = 0; i < starts.size(); ++i)
                    score[i] = std::max(score[i], std::min(commonBits(p->start, starts[i], v6), p->length));
            }
            const int best = *std::max_element(score.begin(), score.end());
            if (best < 0)
                continue;
            for (size_t i = 0; i < starts.size(); ++i)
                if (score[i] == best)
                    favoured[size_t(peer)].push_back(qsizetype(i));
        }
        // Per address: the peers that favour it alone.
        std::vector<qsizetype> solelyFavoured(starts.size(), 0);
        for (const auto &theirs : favoured)
            if (theirs.size() == 1)
                ++solelyFavoured[size_t(theirs.front())];
        for (qsizetype peer = 0; peer < peerRoutes.size(); ++peer) {
            const auto &mine = favoured[size_t(peer)];
            if (mine.empty())
                continue;
            qsizetype chosen = mine.front();
            if (mine.size() > 1) {
                // This peer favours several, so it is none of those counted.
                auto claimedByOther = [&](qsizetype address) { return solelyFavoured[size_t(address)] > 0; };
                const auto free = std::find_if(mine.begin(), mine.end(), [&](qsizetype a) { return !claimedByOther(a); });
                if (free != mine.end())
                    chosen = *free;
            }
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
