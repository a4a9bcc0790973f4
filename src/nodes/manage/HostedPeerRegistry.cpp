#include "nodes/manage/HostedPeerRegistry.h"

#include "base/Shared.h"

#include <QMutexLocker>

namespace tovi {

HostedPeerRegistry &HostedPeerRegistry::shared() {
    return SharedInstances::get<HostedPeerRegistry>([] { return std::make_unique<HostedPeerRegistry>(); });
}

void HostedPeerRegistry::reopen() {
    QMutexLocker l(&lock);
    closed = false;
    ++generation;
}

} // namespace tovi
