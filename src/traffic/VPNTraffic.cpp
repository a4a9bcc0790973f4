#include "traffic/VPNTraffic.h"

#include "base/Clock.h"

namespace tovi {

double trafficClockNow() {
    return Clock::shared().monotonicSeconds();
}

} // namespace tovi
