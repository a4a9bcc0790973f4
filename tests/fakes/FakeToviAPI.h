#pragma once

#include "base/Clock.h"
#include "nodes/ToviAPI.h"

#include <QStringList>
#include <functional>

namespace tovi::test {

// Node service double for the session check: answers each request with
// `answer()` (which may throw) after `delay` seconds of the shared clock.
class FakeToviAPI : public ToviAPI {
public:
    std::function<SessionResp()> answer = [] { return SessionResp{QStringLiteral("ok"), QString()}; };
    double delay = 0;
    QStringList paths;

    void replyVault(const QString &veskId) {
        answer = [veskId] { return SessionResp{QStringLiteral("ok"), veskId}; };
    }
    template <class E>
    void fail(E error) {
        answer = [error]() -> SessionResp { throw error; };
    }

    QCoro::Task<SessionResp> getSessionResp(const QString &path, const Query &) override {
        paths << path;
        const auto a = answer;
        if (delay > 0)
            co_await Clock::shared().sleep(delay);
        co_return a();
    }
};

} // namespace tovi::test
