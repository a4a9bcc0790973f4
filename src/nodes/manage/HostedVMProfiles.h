#pragma once
// The node view model's saved hosted profiles, shared by its .cpp files.
#include "nodes/HostedNode.h"
#include "storage/VPNProfile.h"

#include <optional>

namespace tovi {

// The first saved profile of the node.
std::optional<VPNProfile> savedHostedProfile(qint64 nodeId);
// The node's hosted profile with a registration's configuration: the saved
// one updated, or a new one. The device key never goes into the stored text.
VPNProfile hostedProfileFor(const HostedNode &node, const QString &replyConf, const QString &clientConfig);
// Now as the node's last connect attempt, by which the main list orders nodes.
void touchNodeActivity(qint64 nodeId);

} // namespace tovi
