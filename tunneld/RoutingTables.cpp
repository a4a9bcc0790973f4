#include "RoutingTables.h"

#include <QByteArray>
#include <QString>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef NETLINK_GET_STRICT_CHK
#define NETLINK_GET_STRICT_CHK 12
#endif

namespace tovi::tunneld {

namespace netlinkdump {

Part read(const char *data, int length, quint32 seq, const std::function<void(const nlmsghdr &)> &each) {
    int left = length;
    for (auto *h = reinterpret_cast<const nlmsghdr *>(data); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq)
            continue;
        if (h->nlmsg_flags & NLM_F_DUMP_INTR)
            return {Part::failed, -EINTR};
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
            // Both carry an int error first; an old kernel's NLMSG_DONE may
            // carry nothing.
            int error = 0;
            if (h->nlmsg_len >= NLMSG_LENGTH(sizeof error))
                std::memcpy(&error, NLMSG_DATA(h), sizeof error);
            if (h->nlmsg_type == NLMSG_ERROR && error == 0)
                error = -EIO; // an acknowledgement is no dump's end
            return error < 0 ? Part{Part::failed, error} : Part{Part::done, 0};
        }
        each(*h);
    }
    return {};
}

namespace {

// Route and rule messages alike: the table in the header (rtm_table is where
// fib_rule_hdr's table is), or in the attribute when it does not fit there.
template <typename Visit>
void attributes(const nlmsghdr &message, Visit visit) {
    if (message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return;
    const auto *r = static_cast<const rtmsg *>(NLMSG_DATA(&message));
    int left = int(RTM_PAYLOAD(&message));
    for (auto *a = RTM_RTA(r); RTA_OK(a, left); a = RTA_NEXT(a, left))
        visit(*a);
}

// The value of attribute `type` of a route or rule message; `otherwise` when it has none.
template <typename T>
T attributeOf(const nlmsghdr &message, unsigned short type, T otherwise) {
    T value = otherwise;
    attributes(message, [&](const rtattr &a) {
        if (a.rta_type == type && RTA_PAYLOAD(&a) >= sizeof(T))
            std::memcpy(&value, RTA_DATA(&a), sizeof value);
    });
    return value;
}

} // namespace

quint32 tableOf(const nlmsghdr &message) {
    static_assert(offsetof(rtmsg, rtm_table) == offsetof(fib_rule_hdr, table) && sizeof(rtmsg) == sizeof(fib_rule_hdr));
    static_assert(RTA_TABLE == FRA_TABLE);
    if (message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return 0;
    return attributeOf<quint32>(message, RTA_TABLE, static_cast<const rtmsg *>(NLMSG_DATA(&message))->rtm_table);
}

int interfaceOf(const nlmsghdr &message) { return attributeOf<int>(message, RTA_OIF, 0); }

quint32 priorityOf(const nlmsghdr &message) { return attributeOf<quint32>(message, FRA_PRIORITY, 0); }

quint32 metricOf(const nlmsghdr &message) { return attributeOf<quint32>(message, RTA_PRIORITY, 0); }

QByteArray destinationOf(const nlmsghdr &message) {
    if (message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return {};
    const auto *r = static_cast<const rtmsg *>(NLMSG_DATA(&message));
    // A default route carries no destination.
    QByteArray dst(r->rtm_family == AF_INET6 ? 16 : 4, '\0');
    attributes(message, [&](const rtattr &a) {
        if (a.rta_type == RTA_DST && int(RTA_PAYLOAD(&a)) == dst.size())
            dst = QByteArray(static_cast<const char *>(RTA_DATA(&a)), dst.size());
    });
    return dst + char(r->rtm_dst_len);
}

} // namespace netlinkdump

namespace {

class RouteSocket {
public:
    RouteSocket() {
        m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (m_fd < 0)
            return;
        const int on = 1;
        ::setsockopt(m_fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RouteSocket() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RouteSocket(const RouteSocket &) = delete;
    RouteSocket &operator=(const RouteSocket &) = delete;

    // The routes of `family` in `table` (every table: kAllTables), each
    // handed to `each`. False when the kernel could not be asked or answered
    // an error; a family the kernel does not have, or a table it has never
    // made, holds nothing.
    static constexpr quint32 kAllTables = RT_TABLE_UNSPEC;
    bool routes(unsigned char family, quint32 table, const std::function<void(const nlmsghdr &)> &each) {
        struct {
            nlmsghdr header;
            rtmsg route;
            rtattr tableAttr;
            quint32 table;
        } request{};
        request.header.nlmsg_type = RTM_GETROUTE;
        request.route.rtm_family = family;
        request.route.rtm_table = table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
        // With strict checking the kernel sends only that table (all of them
        // when none is named); without it, everything, and the table is
        // picked out here.
        request.header.nlmsg_len = table == kAllTables ? offsetof(decltype(request), tableAttr) : sizeof request;
        request.tableAttr.rta_len = RTA_LENGTH(sizeof(quint32));
        request.tableAttr.rta_type = RTA_TABLE;
        request.table = table;
        const int error = dump(&request.header, [&](const nlmsghdr &h) {
            if (h.nlmsg_type == RTM_NEWROUTE && (table == kAllTables || netlinkdump::tableOf(h) == table))
                each(h);
        });
        return error == 0 || error == -EAFNOSUPPORT || error == -ENOENT;
    }

    // Every rule of `family`, each handed to `each`; false as for routes().
    bool rules(unsigned char family, const std::function<void(const nlmsghdr &)> &each) {
        // A strict kernel takes no filter for rules: all of them come.
        struct {
            nlmsghdr header;
            fib_rule_hdr rule;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = RTM_GETRULE;
        request.rule.family = family;
        const int error = dump(&request.header, [&](const nlmsghdr &h) {
            if (h.nlmsg_type == RTM_NEWRULE)
                each(h);
        });
        return error == 0 || error == -EAFNOSUPPORT;
    }

private:
    // 0 once the dump ended cleanly, else the kernel's error (-EIO when it
    // could not be asked).
    int dump(nlmsghdr *request, const std::function<void(const nlmsghdr &)> &each) {
        if (m_fd < 0)
            return -EIO;
        request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request->nlmsg_seq = ++m_seq;
        if (::send(m_fd, request, request->nlmsg_len, 0) < 0)
            return -EIO;
        QByteArray buffer(64 * 1024, Qt::Uninitialized);
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer.data(), size_t(buffer.size()), MSG_TRUNC);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return -EIO;
            }
            if (n > buffer.size())
                return -EIO; // cut: some of it is lost
            const netlinkdump::Part part = netlinkdump::read(buffer.constData(), int(n), m_seq, each);
            if (part.kind == netlinkdump::Part::done)
                return 0;
            if (part.kind == netlinkdump::Part::failed)
                return part.error;
        }
    }

    int m_fd = -1;
    quint32 m_seq = 0;
};

} // namespace

bool tableInUse(const TableAsk &ask) {
    for (const int family : {AF_INET, AF_INET6})
        for (const TableDump what : {TableDump::routes, TableDump::rules})
            if (ask(what, family) != false)
                return true;
    return false;
}

bool routingTableInUse(quint32 table) {
    RouteSocket socket;
    return tableInUse([&](TableDump what, int family) -> std::optional<bool> {
        const auto f = static_cast<unsigned char>(family);
        bool found = false;
        if (what == TableDump::rules) {
            if (!socket.rules(f, [&](const nlmsghdr &h) { found = found || netlinkdump::tableOf(h) == table; }))
                return std::nullopt;
            return found;
        }
        if (!socket.routes(f, table, [&](const nlmsghdr &) { found = true; }))
            return std::nullopt;
        return found;
    });
}

std::optional<QList<int>> routingTableInterfaces(quint32 table) {
    RouteSocket socket;
    QList<int> out;
    for (const unsigned char family : {AF_INET, AF_INET6})
        if (!socket.routes(family, table, [&](const nlmsghdr &h) { out << netlinkdump::interfaceOf(h); }))
            return std::nullopt;
    return out;
}

std::optional<QSet<quint32>> routeMetricsInUse() {
    RouteSocket socket;
    QSet<quint32> out;
    for (const unsigned char family : {AF_INET, AF_INET6})
        if (!socket.routes(family, RouteSocket::kAllTables, [&](const nlmsghdr &h) { out.insert(netlinkdump::metricOf(h)); }))
            return std::nullopt;
    return out;
}

std::optional<QSet<quint32>> rulePriorities() {
    RouteSocket socket;
    QSet<quint32> out;
    for (const unsigned char family : {AF_INET, AF_INET6})
        if (!socket.rules(family, [&](const nlmsghdr &h) { out.insert(netlinkdump::priorityOf(h)); }))
            return std::nullopt;
    return out;
}

QByteArray routeKey(const QString &network) {
    const QByteArray address = network.section(QLatin1Char('/'), 0, 0).toLatin1();
    bool ok = false;
    const int length = network.section(QLatin1Char('/'), 1, 1).toInt(&ok);
    const int family = address.contains(':') ? AF_INET6 : AF_INET;
    const int size = family == AF_INET6 ? 16 : 4;
    unsigned char bytes[16] = {};
    if (!ok || length < 0 || length > size * 8 || ::inet_pton(family, address.constData(), bytes) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char *>(bytes), size) + char(length);
}

std::optional<QHash<QByteArray, int>> firstRouteInterfaces(quint32 table, quint32 metric) {
    RouteSocket socket;
    QHash<QByteArray, int> out;
    for (const unsigned char family : {AF_INET, AF_INET6}) {
        const bool read = socket.routes(family, table, [&](const nlmsghdr &h) {
            if (netlinkdump::metricOf(h) != metric)
                return;
            // The kernel sends them in the order it looks at them.
            const QByteArray key = netlinkdump::destinationOf(h);
            if (!out.contains(key))
                out.insert(key, netlinkdump::interfaceOf(h));
        });
        if (!read)
            return std::nullopt;
    }
    return out;
}

} // namespace tovi::tunneld
