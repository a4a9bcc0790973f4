#include "RoutingTables.h"

#include <QByteArray>
#include <cerrno>
#include <cstring>
#include <optional>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef NETLINK_GET_STRICT_CHK
#define NETLINK_GET_STRICT_CHK 12
#endif

namespace tovi::tunneld {

namespace {

// Dumps the routes of `family` and says whether one is in `table`; nullopt
// when the kernel could not be asked.
std::optional<bool> familyHasRoutes(int fd, unsigned char family, quint32 table, quint32 seq) {
    struct {
        nlmsghdr header;
        rtmsg route;
        rtattr tableAttr;
        quint32 table;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.route.rtm_family = family;
    request.route.rtm_table = table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
    // With strict checking the kernel sends only that table; without it,
    // everything, and the table is picked out below.
    request.tableAttr.rta_len = RTA_LENGTH(sizeof(quint32));
    request.tableAttr.rta_type = RTA_TABLE;
    request.table = table;
    if (::send(fd, &request, sizeof request, 0) < 0)
        return std::nullopt;
    bool found = false;
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), size_t(buffer.size()), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        int left = int(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return found;
            if (h->nlmsg_type == NLMSG_ERROR) {
                // A family the kernel does not have holds no routes.
                const auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                if (e->error == -EAFNOSUPPORT)
                    return false;
                return std::nullopt;
            }
            if (h->nlmsg_type != RTM_NEWROUTE)
                continue;
            const auto *r = static_cast<const rtmsg *>(NLMSG_DATA(h));
            quint32 in = r->rtm_table;
            int attrLeft = int(RTM_PAYLOAD(h));
            for (auto *a = RTM_RTA(r); RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft))
                if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(quint32))
                    std::memcpy(&in, RTA_DATA(a), sizeof in);
            if (in == table)
                found = true;
        }
    }
}

} // namespace

bool routingTableHasRoutes(quint32 table) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return true;
    const int on = 1;
    ::setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    std::optional<bool> v4;
    std::optional<bool> v6;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0) {
        v4 = familyHasRoutes(fd, AF_INET, table, 1);
        if (v4 == false)
            v6 = familyHasRoutes(fd, AF_INET6, table, 2);
    }
    ::close(fd);
    return v4 != false || v6 != false;
}

} // namespace tovi::tunneld
