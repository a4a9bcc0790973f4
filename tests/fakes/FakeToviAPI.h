#pragma once

#include "base/Clock.h"
#include "nodes/ToviAPI.h"

#include <QStringList>
#include <functional>

namespace tovi::test {

// Node service double: the session check answers with `answer()` (which may
// throw) after `delay` seconds of the shared clock; the peer release with
// `releaseAnswer()` after `releaseDelay` seconds (never, when negative),
// ending with CancellationError when its token is cancelled first. The peer
// registration answers with `peerAnswer(nodeId, body)` (which may throw)
// after `peerDelay` seconds (never, when negative), cancelled the same way.
class FakeToviAPI : public ToviAPI {
public:
    FakeToviAPI() : ToviAPI(Quiet{}) {}
    std::function<SessionResp()> answer = [] { return SessionResp{QStringLiteral("ok"), QString()}; };
    double delay = 0;
    QStringList paths;
    std::function<qint64()> releaseAnswer = [] { return qint64(0); };
    double releaseDelay = 0;
    QStringList releasedDeviceIds;
    struct PeerCall {
        qint64 nodeId = 0;
        Body body;
        std::optional<QString> expectedVeskId;
    };
    QList<PeerCall> peerCalls;
    std::function<PeerAddResp(qint64, const Body &)> peerAnswer = [](qint64, const Body &) {
        return PeerAddResp{QStringLiteral("ok"), QStringLiteral("peer-1"), QStringLiteral("[Interface]\n"), true};
    };
    double peerDelay = 0;

    void replyVault(const QString &veskId) {
        answer = [veskId] { return SessionResp{QStringLiteral("ok"), veskId}; };
    }
    template <class E>
    void fail(E error) {
        answer = [error]() -> SessionResp { throw error; };
    }

    QCoro::Task<SessionResp> fetchSession(CancellationToken) override {
        paths << QStringLiteral("/api/session");
        const auto a = answer;
        if (delay > 0)
            co_await Clock::shared().sleep(delay);
        co_return a();
    }

    // The node list: `listAnswer` (which may throw), counted in `listCount`.
    std::function<QList<HostedNode>()> listAnswer = [] { return QList<HostedNode>(); };
    int listCount = 0;
    QCoro::Task<QList<HostedNode>> listNodes(CancellationToken) override {
        ++listCount;
        const auto a = listAnswer;
        co_return a();
    }

    QCoro::Task<PeerAddResp> addPeer(qint64 nodeId, Body body, std::optional<QString> expectedVeskId,
                                     CancellationToken token) override {
        peerCalls << PeerCall{nodeId, body, expectedVeskId};
        const auto a = peerAnswer;
        if (peerDelay < 0)
            co_await Clock::shared().sleep(1e9, token);
        else if (peerDelay > 0)
            co_await Clock::shared().sleep(peerDelay, token);
        co_return a(nodeId, body);
    }

    QCoro::Task<qint64> releasePeers(const QString &deviceId, CancellationToken token) override {
        releasedDeviceIds << deviceId;
        const auto a = releaseAnswer;
        if (releaseDelay < 0)
            co_await Clock::shared().sleep(1e9, token);
        else if (releaseDelay > 0)
            co_await Clock::shared().sleep(releaseDelay, token);
        co_return a();
    }
};

} // namespace tovi::test
