#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace tovi {

struct SupportReply;

// Uploads the in-memory log to the support service as a debug report and
// returns the report number the service assigns. One report a minute.
class DebugReportAPI : public QObject {
    Q_OBJECT
public:
    static inline const QString cooldownKey = QStringLiteral("tovi.debugReportCooldownUntil");
    static constexpr int cooldownSeconds = 60;
    static constexpr qint64 maxLogBytes = 262144;
    static constexpr double requestTimeout = 30;
    static constexpr qint64 maxReplyBytes = 64 * 1024;

    class SendError : public Error {
    public:
        enum class Kind { cooldown, http, server, network, malformed };
        static SendError cooldown(int secondsLeft) { return SendError(Kind::cooldown, secondsLeft, {}); }
        static SendError http(int status) { return SendError(Kind::http, status, {}); }
        static SendError server(QString code) { return SendError(Kind::server, 0, std::move(code)); }
        static SendError network(QString description) { return SendError(Kind::network, 0, std::move(description)); }
        static SendError malformed() { return SendError(Kind::malformed, 0, {}); }
        Kind kind() const { return m_kind; }
        // Seconds left (cooldown) or the HTTP status (http).
        int number() const { return m_number; }
        // The service's code (server) or the transfer's description (network).
        QString text() const { return m_text; }

    private:
        SendError(Kind kind, int number, QString text);
        Kind m_kind;
        int m_number;
        QString m_text;
    };

    static DebugReportAPI &shared();
    // `baseURL`: the support service's https origin; empty refuses every send.
    explicit DebugReportAPI(QString baseURL);
    ~DebugReportAPI() override;

    QString endpoint() const { return m_endpoint; }
    // Whole seconds before another report may go out (0..60).
    int cooldownRemaining() const;

    // Throws SendError.
    QCoro::Task<QString> send(QString logs, QString appVersion, QString veskId, QString nickname);
    // The report number of a reply, or the SendError it amounts to.
    static QString parseResponse(const SupportReply &reply);

private:
    QString m_endpoint;
    std::unique_ptr<QNetworkAccessManager> m_session;
};

} // namespace tovi
