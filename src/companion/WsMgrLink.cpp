#include "companion/WsMgr.h"

#include "app/AppState.h"
#include "companion/API.h"
#include "companion/CryptoMgr.h"
#include "companion/ZMP.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace tovi {

namespace {

// Opening checks the seal and decrypts: off the main thread. The opener logs
// its failures and carries out the service's demands itself.
QCoro::Task<std::optional<WsMgr::Opened>> awaitOpened(QFuture<ZMP::Opened> future) {
    const ZMP::Opened result = co_await future;
    if (const auto *msg = std::get_if<ZMP::Msg>(&result))
        co_return WsMgr::Opened{msg->header, msg->body};
    co_return std::nullopt;
}

QCoro::Task<std::optional<WsMgr::Opened>> openOffMainThread(QByteArray bytes) {
    // Started outside the coroutine: the frame's bytes go straight to the worker.
    return awaitOpened(QtConcurrent::run([bytes = std::move(bytes)] { return ZMP::open(bytes, true); }));
}

} // namespace

WsMgr::Link WsMgr::defaultLink() {
    Link link;
    link.token = [] { return CryptoMgr::shared().connId(); };
    link.sessionGeneration = [] { return CryptoMgr::shared().sessionGeneration(); };
    link.signingKeys = []() -> std::optional<std::pair<QByteArray, QByteArray>> {
        const CryptoMgr &c = CryptoMgr::shared();
        const auto seed = c.signSk();
        const auto pk = c.signPk();
        if (!seed || !pk)
            return std::nullopt;
        return std::make_pair(*seed, *pk);
    };
    link.seal = [](const QString &id, const QString &to, const MsgValue::Map &body) {
        return CryptoMgr::shared().sealZmp(id, to, body);
    };
    link.open = &openOffMainThread;
    link.decryptWithAccountKey = [](const QByteArray &data) { return CryptoMgr::shared().decryptWithAccountKey(data); };
    link.wsBaseURL = [] { return API::shared().wsBaseURL; };
    link.logout = [] { AppState::shared().logout(); };
    return link;
}

} // namespace tovi
