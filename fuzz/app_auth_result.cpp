// The companion's authorization result decides which permissions a pairing
// gets: any map must parse without crashing, and an accepted result must
// grant exactly what was asked for.
#include "companion/Msgpck.h"
#include "companion/QVAppAuthResult.h"
#include "platform/SystemLog.h"
#include "base/Shared.h"

#include <cstdlib>

using namespace tovi;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static_cast<MemorySystemLog &>(SystemLog::shared()).clear();
    const auto v = Msgpck::unpackAs(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)),
                                    Msgpck::Container::map);
    if (!v)
        return 0;
    for (int bits = 0; bits < 4; ++bits) {
        const QVPairingSelection sel{bool(bits & 1), bool(bits & 2)};
        const auto r = QVAppAuthResult::parse(*v->asMap(), sel);
        if (!r)
            continue;
        QSet<QString> want{QStringLiteral("sso")};
        if (sel.readsTwoFA)
            want.insert(QStringLiteral("ap"));
        if (sel.syncsAppData)
            want.insert(QStringLiteral("app_data"));
        if (r->capabilities != want || r->appId.isEmpty() || r->veskId.isEmpty())
            std::abort();
    }
    return 0;
}
