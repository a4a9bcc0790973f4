#pragma once

#include "companion/MsgValue.h"

#include <QDateTime>
#include <optional>

namespace tovi {

// The one entry to MessagePack. Pure functions; safe from any thread. Their
// failure lines go to the system log only (category "Msgpck").
//
// Two writers: `pack` for bytes only a MessagePack reader sees, and the
// sorted minimal writer (`packSorted`, `packArray`, `_packVal`) for bytes that
// both sides must reproduce exactly, such as the input of an envelope seal.
// The header forms of both are fixed byte for byte; do not swap one for the
// other.
namespace Msgpck {

// General writer. None only for a length the format cannot carry.
std::optional<QByteArray> pack(const MsgValue &value);

// Sorted minimal writer: map keys ascending by code point after NFC, every
// header in its shortest form. Null is refused.
std::optional<QByteArray> packSorted(const MsgValue::Map &map);
std::optional<QByteArray> packArray(const MsgValue::List &list);
std::optional<QByteArray> _packVal(const MsgValue &value);

// Reads the first value of `bytes`; none on a decoding error (logged) or when
// that value is an extension (not logged). Nesting is limited to 64 levels.
std::optional<MsgValue> unpack(const QByteArray &bytes);

enum class Container { map, list };
std::optional<MsgValue> unpackAs(const QByteArray &bytes, Container wanted);

// Typed readers. nullptr is "absent". Floats are truncated toward zero; NaN
// and floats outside the 64-bit range give none.
std::optional<qint64> int64(const MsgValue *value);
std::optional<qint64> intValue(const MsgValue *value); // the native integer: 64 bits here
double doubleValue(const MsgValue *value);             // 0 when there is no number
QDateTime date(const MsgValue *value);                 // distantPast() unless a positive number

inline std::optional<qint64> int64(const MsgValue &v) { return int64(&v); }
inline std::optional<qint64> intValue(const MsgValue &v) { return intValue(&v); }
inline double doubleValue(const MsgValue &v) { return doubleValue(&v); }
inline QDateTime date(const MsgValue &v) { return date(&v); }

// 0001-01-01 00:00 UTC: earlier than any real date.
QDateTime distantPast();

} // namespace Msgpck
} // namespace tovi
