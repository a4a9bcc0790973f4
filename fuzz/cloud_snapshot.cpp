// The data file of cloud sync holds a sealed snapshot that other devices
// write. The first byte chooses what the rest is: the file's bytes as
// received (opened with a fixed key in both forms), or the JSON inside a box
// that opens. A document that validates must survive normalising, and its
// re-encoded form must validate to the same snapshot.
#include "base/Shared.h"
#include "companion/services/ToviCloudState.h"
#include "platform/SystemLog.h"

#include <cstdlib>

using namespace tovi;

namespace {
void check(const QByteArray &json) {
    const auto snapshot = ToviCloudState::validateSnapshot(json);
    if (!snapshot)
        return;
    const ToviCloudState::Payload normalized = ToviCloudState::normalizePayload(snapshot->payload);
    if (ToviCloudState::normalizePayload(normalized) != normalized)
        std::abort();
    const auto again = ToviCloudState::validateSnapshot(ToviCloudState::encodeSnapshot(*snapshot));
    if (!again || again->version != snapshot->version || again->payload != snapshot->payload)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    static const ToviCloudState::FileKeyMaterial material{QByteArray(32, '\x42'), QByteArray(24, '\x17')};
    if (data[0] & 1) {
        if (const auto opened = ToviCloudState::decryptSnapshot(rest, material))
            check(opened->plaintext);
    } else {
        check(rest);
    }
    static_cast<MemorySystemLog &>(SystemLog::shared()).clear();
    return 0;
}
