#pragma once

#include <QtGlobal>

namespace tovi::tunneld {

// Whether routing table `table` holds any route, IPv4 or IPv6, in this
// network namespace. Asked of the kernel directly, without a tool run, so
// that the daemon hands out table numbers in one step of its event loop.
// A table that cannot be read counts as used.
bool routingTableHasRoutes(quint32 table);

} // namespace tovi::tunneld
