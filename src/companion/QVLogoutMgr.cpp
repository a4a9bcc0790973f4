#include "companion/QVLogoutMgr.h"

#include "base/Shared.h"

namespace tovi {

QVLogoutMgr &QVLogoutMgr::shared() {
    return SharedInstances::get<QVLogoutMgr>([] { return std::make_unique<QVLogoutMgr>(); });
}

void QVLogoutMgr::resumeRevocation() {
    // The revocation request travels through the companion service client;
    // until that is wired in, a recorded revocation stays pending.
}

} // namespace tovi
