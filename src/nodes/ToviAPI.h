#pragma once

#include "base/Cancellation.h"
#include "base/Error.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tovi {

// Client of the node service. So far it carries the session check; the
// signed HTTP client replaces the default instance.
class ToviAPI : public QObject {
    Q_OBJECT
public:
    struct SessionResp {
        QString res;
        QString veskId;
    };

    class ToviAPIError : public Error {
    public:
        enum class Kind { reqFailed, decodeFailed, invalidURL };
        static ToviAPIError reqFailed(std::optional<qint64> status, std::optional<QString> code);
        static ToviAPIError decodeFailed(const QString &underlying);
        static ToviAPIError invalidURL();

        Kind kind() const { return m_kind; }
        std::optional<qint64> status() const { return m_status; }
        // The service's error code of reqFailed, when it sent one.
        const std::optional<QString> &errorCode() const { return m_code; }

    private:
        ToviAPIError(Kind kind, std::optional<qint64> status, std::optional<QString> code, const QString &message);
        Kind m_kind;
        std::optional<qint64> m_status;
        std::optional<QString> m_code;
    };

    using Query = QList<QPair<QString, QString>>;

    static inline const QString useDevServerKey = QStringLiteral("toviUseDevServer");

    static ToviAPI &shared();
    ToviAPI();
    ~ToviAPI() override = default;

    // The node service's development server is chosen instead of production.
    bool useDevServer() const { return m_useDevServer; }
    // Flips the server; requests begun before a switch end as cancelled.
    void toggleServer();
    // Bumped at every switch; a request compares it before using its reply.
    quint64 serverGeneration() const { return m_serverGeneration; }

    // Signed GET of `path` on the node service. Throws ToviAPIError (or a
    // transport error).
    virtual QCoro::Task<SessionResp> getSessionResp(const QString &path, const Query &query = {});
    // Releases the hosted peers registered for `deviceId`; answers how many
    // the service released. Throws ToviAPIError, a transport error, or
    // CancellationError once `token` is cancelled.
    virtual QCoro::Task<qint64> releasePeers(const QString &deviceId, CancellationToken token = {});

Q_SIGNALS:
    void useDevServerChanged();

private:
    bool m_useDevServer = false;
    quint64 m_serverGeneration = 0;
};

} // namespace tovi
