#pragma once

#include "storage/VPNProfile.h"

#include <QByteArray>
#include <QList>
#include <QVariant>
#include <optional>
#include <stdexcept>

namespace tovi {

// A settings value in a binary property list {"value": v}, the form other
// devices read. Values: QString, bool, integers, double, QDateTime,
// QByteArray, QVariantList and QVariantMap (string keys) of these.
// None when v holds another type.
std::optional<QByteArray> settingsPlistWrap(const QVariant &value);
// The "value" entry of a property list in any format; none when the bytes
// are not one or the root is not a dictionary holding "value".
std::optional<QVariant> settingsPlistUnwrap(const QByteArray &bytes);

// The wrapped profile list of cloud snapshots: JSON bytes of the profile list
// as the "value" of a wrapped settings value. Stateless.
namespace ToviCloudProfileCodec {

struct Failure : std::runtime_error {
    enum class Kind { invalidProfiles };
    Failure() : std::runtime_error("invalid profiles") {}
    Kind kind = Kind::invalidProfiles;
};

// Throws Failure on anything but a wrapped JSON list of profiles with
// distinct ids. Absent means no profiles.
QList<VPNProfile> decodeProfiles(const std::optional<QByteArray> &wrapped);
// Three-way merge by profile id: the local copy wins wherever it changed.
// None when all three are absent. Throws Failure when any input is invalid.
std::optional<QByteArray> merge(const std::optional<QByteArray> &base, const std::optional<QByteArray> &local,
                                const std::optional<QByteArray> &remote);

} // namespace ToviCloudProfileCodec

} // namespace tovi
