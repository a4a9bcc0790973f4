// Synced settings arrive as binary property lists written by other devices.
// Any bytes must unwrap without crashing (the property-list library aborts on
// some inputs, which must never reach it), and a value that unwraps and can
// be written again must unwrap again from what was written.
#include "companion/services/ToviCloudProfileCodec.h"

#include <cstdlib>

using namespace tovi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<QVariant> value = settingsPlistUnwrap(bytes);
    if (!value)
        return 0;
    if (const std::optional<QByteArray> again = settingsPlistWrap(*value)) {
        if (!settingsPlistUnwrap(*again))
            std::abort();
    }
    try {
        (void)ToviCloudProfileCodec::decodeProfiles(bytes);
    } catch (const ToviCloudProfileCodec::Failure &) {
    }
    return 0;
}
