#pragma once

#include "base/Cancellation.h"
#include "companion/QVAPI.h"

#include <QObject>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tovi {

// Transport of the per-app data file: sealed "app_get_data", "app_set_data"
// and "app_req_filekey" over a private session. Only a paired app identity
// with the "app_data" capability may call it; a reply that arrives after a
// companion session change is never used. Main thread. Writes no log lines
// of its own.
class ToviAppDataAPI : public QObject {
    Q_OBJECT
public:
    static ToviAppDataAPI &shared();
    // `endpoint`: the companion action URL ("https://host/v3/").
    explicit ToviAppDataAPI(QString endpoint);
    ~ToviAppDataAPI() override;

    using Result = QVAPI::ActionResult;

    const QString endpoint;
    static constexpr double requestTimeout = 20;

    QCoro::Task<Result> call(QString action, MsgValue::Map params, std::optional<QList<QByteArray>> attachment,
                             CancellationToken token = {});
    // Compare-and-swap write of the data file at the server's version `ver`.
    QCoro::Task<Result> setData(QByteArray data, QString ver, CancellationToken token = {});

    // map[key] when it is bytes, else the "<key>__" attachment of map["raw"].
    static std::optional<QByteArray> binaryField(const QString &key, const MsgValue::Map &map);

private:
    std::unique_ptr<QNetworkAccessManager> m_session;
};

} // namespace tovi
