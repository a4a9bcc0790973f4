// Replies of the node service come from a server the user points the app
// at. The first byte picks the record the reply is read as, the second its
// HTTP status; the rest is the body. Every reply must end as a record or a
// ToviAPIError, and every node that decodes must re-encode to an equal node.
#include "base/Shared.h"
#include "nodes/HostedNode.h"
#include "nodes/ToviAPI.h"
#include "platform/SystemLog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>

using namespace tovi;

namespace {

void roundTrip(const HostedNode &node) {
    const std::optional<HostedNode> again = HostedNode::decode(node.encode());
    if (!again || *again != node)
        std::abort();
}

template <class T>
void step(const ToviAPI::HTTPReply &reply) {
    try {
        const T record = ToviAPI::responseStep<T>(reply);
        if constexpr (std::is_same_v<T, ToviAPI::ListResp<HostedNode>>) {
            for (const HostedNode &node : record.list)
                roundTrip(node);
        }
    } catch (const ToviAPI::ToviAPIError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    SharedInstances::install<SystemLog>(std::make_unique<MemorySystemLog>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    static constexpr int statuses[] = {200, 201, 204, 299, 302, 400, 401, 403, 404, 500, 503, 0};
    const int status = statuses[data[1] % std::size(statuses)];
    ToviAPI::HTTPReply reply{status != 0, status, QByteArray(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2))};
    switch (data[0] % 8) {
    case 0: step<ToviAPI::BaseResp>(reply); break;
    case 1: step<ToviAPI::SessionResp>(reply); break;
    case 2: step<ToviAPI::ListResp<HostedNode>>(reply); break;
    case 3: step<ToviAPI::PeerAddResp>(reply); break;
    case 4: step<ToviAPI::LockResp>(reply); break;
    case 5: step<ToviAPI::ACLResp>(reply); break;
    case 6: step<PeerReleaseContract::Response>(reply); break;
    default: {
        (void)ToviAPI::serverErrorCode(reply.body);
        // A bare node object, as the list holds it.
        const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
        if (doc.isObject()) {
            if (const std::optional<HostedNode> node = HostedNode::decode(doc.object()))
                roundTrip(*node);
        }
    }
    }
    static_cast<MemorySystemLog &>(SystemLog::shared()).clear();
    return 0;
}
