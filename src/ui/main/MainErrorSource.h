#pragma once

#include <QHashFunctions>

namespace tovi {

// Who put the main view model's banner message there.
enum class MainErrorSource {
    wireGuard, // the WireGuard manager's message
    openVPN,   // the OpenVPN manager's message
    vpnMgr,    // connection control's own (direct) error
    local,     // the view model's flows: admission, codes, import, saving, deletion
};

inline size_t qHash(MainErrorSource s, size_t seed = 0) noexcept { return ::qHash(static_cast<int>(s), seed); }

} // namespace tovi
