#include "RoutingTables.h"

#include <QByteArray>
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

} // namespace

quint32 tableOf(const nlmsghdr &message) {
    static_assert(offsetof(rtmsg, rtm_table) == offsetof(fib_rule_hdr, table) && sizeof(rtmsg) == sizeof(fib_rule_hdr));
    static_assert(RTA_TABLE == FRA_TABLE);
    if (message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return 0;
    quint32 table = static_cast<const rtmsg *>(NLMSG_DATA(&message))->rtm_table;
    attributes(message, [&](const rtattr &a) {
        if (a.rta_type == RTA_TABLE && RTA_PAYLOAD(&a) >= sizeof(quint32))
            std::memcpy(&table, RTA_DATA(&a), sizeof table);
    });
    return table;
}

int interfaceOf(const nlmsghdr &message) {
    int index = 0;
    attributes(message, [&](const rtattr &a) {
        if (a.rta_type == RTA_OIF && RTA_PAYLOAD(&a) >= sizeof(int))
            std::memcpy(&index, RTA_DATA(&a), sizeof index);
    });
    return index;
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

    // The routes of `family` in `table`, each handed to `each`. False when
    // the kernel could not be asked or answered an error; a family the
    // kernel does not have, or a table it has never made, holds nothing.
    bool routes(unsigned char family, quint32 table, const std::function<void(const nlmsghdr &)> &each) {
        struct {
            nlmsghdr header;
            rtmsg route;
            rtattr tableAttr;
            quint32 table;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = RTM_GETROUTE;
        request.route.rtm_family = family;
        request.route.rtm_table = table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
        // With strict checking the kernel sends only that table; without it,
        // everything, and the table is picked out here.
        request.tableAttr.rta_len = RTA_LENGTH(sizeof(quint32));
        request.tableAttr.rta_type = RTA_TABLE;
        request.table = table;
        const int error = dump(&request.header, [&](const nlmsghdr &h) {
            if (h.nlmsg_type == RTM_NEWROUTE && netlinkdump::tableOf(h) == table)
                each(h);
        });
        return error == 0 || error == -EAFNOSUPPORT || error == -ENOENT;
    }

    // Whether a rule of `family` sends traffic to `table`; nullopt as for routes().
    std::optional<bool> ruleNames(unsigned char family, quint32 table) {
        // A strict kernel takes no filter for rules: all of them come.
        struct {
            nlmsghdr header;
            fib_rule_hdr rule;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = RTM_GETRULE;
        request.rule.family = family;
        bool named = false;
        const int error = dump(&request.header, [&](const nlmsghdr &h) {
            if (h.nlmsg_type == RTM_NEWRULE && netlinkdump::tableOf(h) == table)
                named = true;
        });
        if (error != 0 && error != -EAFNOSUPPORT)
            return std::nullopt;
        return named;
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
        if (what == TableDump::rules)
            return socket.ruleNames(f, table);
        bool found = false;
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

} // namespace tovi::tunneld
