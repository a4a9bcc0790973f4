// Companion frames reach the MessagePack reader straight from the network:
// it must never crash or allocate by what the input claims, and whatever the
// sorted writer makes of a value must read back to the same bytes.
#include "base/Shared.h"
#include "companion/Msgpck.h"
#include "platform/SystemLog.h"

#include <cstdlib>

using namespace tovi;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto &log = static_cast<MemorySystemLog &>(SystemLog::shared());
    log.clear();
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto value = Msgpck::unpack(bytes);
    if (!value)
        return 0;
    Msgpck::pack(*value);
    const auto sorted = Msgpck::_packVal(*value);
    if (!sorted)
        return 0;
    const auto again = Msgpck::unpack(*sorted);
    if (!again)
        std::abort(); // the sorted writer wrote something its reader refuses
    const auto resorted = Msgpck::_packVal(*again);
    if (!resorted || *resorted != *sorted)
        std::abort(); // not a fixed point: the seal check would fail on our own bytes
    return 0;
}
