#pragma once

#include <QString>
#include <optional>

namespace tovi {

// A node as the node service reports it (the fields the main window reads).
struct HostedNode {
    qint64 id = 0;
    QString name;
    QString nodeType = QStringLiteral("private"); // "public", "vip", "vip2": the service's own nodes
    std::optional<qint64> priority;

    bool isOfficial() const {
        return nodeType == QLatin1String("public") || nodeType == QLatin1String("vip") || nodeType == QLatin1String("vip2");
    }
    bool operator==(const HostedNode &) const = default;
};

} // namespace tovi
