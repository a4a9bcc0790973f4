#pragma once

#include "companion/MsgValue.h"

#include <optional>
#include <variant>

namespace tovi {

// Opening the companion service's replies and frames: unsealed error
// replies, then the seal against the pinned server key, then the box.
namespace ZMP {

struct Msg {
    MsgValue::Map header;
    MsgValue::Map body;
};

struct OpenErr {
    enum class Kind { tryLaterAuto, tryLater, serverErr, malformed, sealFailed, decryptFailed };
    Kind kind = Kind::malformed;
    qint64 waitMs = 0;               // the two wait cases
    std::optional<QString> code, msg; // serverErr
    // "malformed", "tryLater(waitMs: 1500)", ...
    QString name() const;
    bool operator==(const OpenErr &) const = default;
};

using Opened = std::variant<Msg, OpenErr>;

// Safe from any thread: reads the device key under CryptoMgr's lock. With
// `report`, logs the diagnostics and carries out the service's demands on
// the main thread (forget an expired temporary id; sign out an app identity
// whose signature or replies the service no longer accepts).
Opened open(const QByteArray &data, bool report);

// The error a service error map stands for ("code", "msg", waits).
OpenErr serverError(const MsgValue::Map &map);

} // namespace ZMP

namespace MsgPack {
// Unsigned integers that fit become signed; the rest stays as it is.
MsgValue normalize(const MsgValue &value);
} // namespace MsgPack

} // namespace tovi
