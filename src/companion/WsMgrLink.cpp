#include "companion/WsMgr.h"

#include "companion/CryptoMgr.h"

#include <qcoro/qcorotask.h>

namespace tovi {

WsMgr::Link WsMgr::defaultLink() {
    Link link;
    link.token = []() -> std::optional<QString> {
        const CryptoMgr &c = CryptoMgr::shared();
        if (!c.numericId)
            return std::nullopt;
        return c.idType + QLatin1Char('.') + *c.numericId;
    };
    link.sessionGeneration = [] { return CryptoMgr::shared().sessionGeneration(); };
    link.signingKeys = []() -> std::optional<std::pair<QByteArray, QByteArray>> { return std::nullopt; };
    link.seal = [](const QString &, const QString &, const MsgValue::Map &) -> std::optional<QByteArray> {
        return std::nullopt;
    };
    link.open = [](QByteArray) -> QCoro::Task<std::optional<Opened>> { co_return std::nullopt; };
    link.decryptWithAccountKey = [](const QByteArray &) -> std::optional<QByteArray> { return std::nullopt; };
    link.wsBaseURL = [] { return QString(); };
    link.logout = [] {};
    return link;
}

} // namespace tovi
