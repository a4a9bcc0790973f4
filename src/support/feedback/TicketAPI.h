#pragma once

#include "base/Error.h"
#include "support/feedback/TicketRecords.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;
class QNetworkRequest;
class QJsonObject;

namespace tovi {

// The ticket operations of the support service. Each throws
// TicketAPI::TicketAPIError, a URLError (bad URL, transport, time-out) or
// CancellationError.
class TicketService {
public:
    virtual ~TicketService() = default;
    virtual QCoro::Task<TicketListResponse> listTickets() = 0;
    virtual QCoro::Task<TicketDetailResponse> loadTicketDetail(QString uuid) = 0;
    virtual QCoro::Task<TicketResponse> createTicket(QString category, QString title, QString content) = 0;
    virtual QCoro::Task<CommentResponse> addComment(QString uuid, QString content) = 0;
};

// Client of the support service's ticket API. Lives on the main thread;
// requests run concurrently and keep nothing between them.
class TicketAPI : public QObject, public TicketService {
    Q_OBJECT
public:
    static constexpr double requestTimeout = 60;
    static constexpr qint64 maxReplyBytes = 4 << 20;
    static inline const QString deviceIdKey = QStringLiteral("ToviDeviceId");
    static inline const QString appName = QStringLiteral("Tovi");

    class TicketAPIError : public Error {
    public:
        enum class Kind { requestFailed, decodingFailed };
        static TicketAPIError requestFailed(std::optional<int> statusCode, std::optional<QString> msg);
        static TicketAPIError decodingFailed(const Error &decoderError);

        Kind kind() const { return m_kind; }
        std::optional<int> statusCode() const { return m_statusCode; }
        std::optional<QString> msg() const { return m_msg; }
        // The decoder's error of decodingFailed.
        QString decoderMessage() const { return m_decoderMessage; }
        // The text shown to the user.
        QString errorDescription() const;

    private:
        TicketAPIError(Kind kind, std::optional<int> statusCode, std::optional<QString> msg, QString decoderMessage);
        Kind m_kind;
        std::optional<int> m_statusCode;
        std::optional<QString> m_msg;
        QString m_decoderMessage;
    };

    static TicketAPI &shared();
    // `baseURL`: the support service's https origin; empty turns every request
    // into a bad-URL failure.
    explicit TicketAPI(QString baseURL);
    ~TicketAPI() override;

    QCoro::Task<TicketListResponse> listTickets() override;
    QCoro::Task<TicketDetailResponse> loadTicketDetail(QString uuid) override;
    QCoro::Task<TicketResponse> createTicket(QString category, QString title, QString content) override;
    QCoro::Task<CommentResponse> addComment(QString uuid, QString content) override;

    // The request for `method` on `path`, built from its arguments alone.
    // Throws URLError::badURL for an empty device id or a pair outside the
    // service's four routes.
    static QNetworkRequest makeRequest(const QString &baseURL, const QString &path, const QByteArray &method,
                                       const QString &deviceId);
    // The error code of an error body, or nothing.
    static std::optional<QString> serverErrorCode(const QByteArray &body) { return ticketErrorCode(body); }

    QString baseURL() const { return m_baseURL; }
    QString deviceId();

private:
    template <typename T>
    QCoro::Task<T> get(QString path);
    template <typename T>
    QCoro::Task<T> post(QString path, QJsonObject body);
    template <typename T>
    QCoro::Task<T> exchange(QString path, QByteArray method, QByteArray body);
    void addPushFields(QJsonObject &body) const;
    QString host() const;

    QString m_baseURL;
    std::unique_ptr<QNetworkAccessManager> m_session;
    std::optional<QString> m_deviceId;
};

} // namespace tovi
