#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace tovi {

// What a node-service request was made for: the paired identity and the
// counters of the companion session, the hosted session and the server
// switch. Work that finds a fresh snapshot unequal to the one it began with
// belongs to a state that no longer exists and ends as cancelled.
struct ToviRequestScope {
    std::optional<QString> veskId;
    std::optional<QString> appId;
    std::optional<QByteArray> signingPublicKey;
    qint64 identityGeneration = 0;
    qint64 sessionGeneration = 0;
    qint64 serverGeneration = 0;

    bool operator==(const ToviRequestScope &) const = default;
};

} // namespace tovi
