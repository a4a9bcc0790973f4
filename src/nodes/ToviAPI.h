#pragma once

#include "base/Cancellation.h"
#include "base/Error.h"
#include "nodes/HostedNode.h"
#include "nodes/ToviRequestScope.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace tovi {

// Reply of the peer release.
namespace PeerReleaseContract {
struct Response {
    QString res;
    qint64 removed = 0;
    bool operator==(const Response &) const = default;
};
} // namespace PeerReleaseContract

// Client of the node service: node list, approval, peers, renaming, locks,
// access lists and invitations. Every request is signed with the paired
// device key, retried only where the service asks for it, and ends as
// cancelled (CancellationError) once the user signs out, pairs again, the
// hosted session changes or the server switch flips. Main thread only.
class ToviAPI : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool useDevServer READ useDevServer WRITE setUseDevServer NOTIFY useDevServerChanged)
public:
    struct BaseResp {
        QString res;
        bool operator==(const BaseResp &) const = default;
    };
    struct SessionResp {
        QString res;
        QString veskId;
        bool operator==(const SessionResp &) const = default;
    };
    template <class T>
    struct ListResp {
        QString res;
        QList<T> list;
        bool operator==(const ListResp &) const = default;
    };
    struct PeerAddResp {
        QString res;
        QString peerId;
        QString conf; // holds key material: never logged
        bool synced = false;
        bool operator==(const PeerAddResp &) const = default;
    };
    struct LockResp {
        QString res;
        bool locked = false;
        bool operator==(const LockResp &) const = default;
    };
    struct ACLUser {
        QString uid;
        QString nickname;
        bool pending = false;
        bool operator==(const ACLUser &) const = default;
    };
    struct ACLResp {
        QString res;
        QList<ACLUser> uids;
        bool operator==(const ACLResp &) const = default;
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
        // What the user is shown.
        const QString &errorDescription() const { return message(); }

    private:
        ToviAPIError(Kind kind, std::optional<qint64> status, std::optional<QString> code, const QString &message);
        Kind m_kind;
        std::optional<qint64> m_status;
        std::optional<QString> m_code;
    };

    // A reply body that does not fit the expected record. The text names the
    // record and the member, never a value of the reply.
    class DecodingError : public Error {
    public:
        explicit DecodingError(const QString &reason);
    };

    // Failures found before anything is sent that are not the service's
    // answer: no node service in this build, or a request that cannot be
    // signed although the device is paired.
    enum class LocalFailure : qint64 { noService = 1, notSigned = 2 };
    static Error localError(LocalFailure failure);

    // One HTTP answer as the response step sees it.
    struct HTTPReply {
        bool isHttp = true;
        int status = 0;
        QByteArray body;
    };

    using Query = QList<QPair<QString, QString>>;
    using Body = QMap<QString, QString>;

    static inline const QString useDevServerKey = QStringLiteral("toviUseDevServer");
    static constexpr double reqTimeout = 15;      // seconds without a byte
    static constexpr double resourceTimeout = 30; // seconds per attempt
    static constexpr qint64 maxReplyBytes = 4 << 20;

    static ToviAPI &shared();
    ToviAPI();
    ~ToviAPI() override;

    // The development server is chosen instead of production. Every
    // assignment stores the choice and logs it, an equal one too; a change
    // also ends the requests in flight as cancelled.
    bool useDevServer() const { return m_useDevServer; }
    void setUseDevServer(bool on);
    void toggleServer();
    // Bumped at every change of the server.
    qint64 serverGeneration() const { return m_serverGeneration; }

    // The configured https origins without a trailing slash; empty when this
    // build has none (or the setting is not an https origin).
    static QString prodBase();
    static QString devBase();
    // The origin requests go to now.
    QString baseURL() const { return m_useDevServer ? devBase() : prodBase(); }
    // "X-Tovi-Client": the application version.
    static QString clientVersion();

    ToviRequestScope currentRequestScope() const;

    // ---- endpoints. Each throws ToviAPIError, URLError (transport), a
    // local Error (see LocalFailure), or CancellationError once `token` is
    // cancelled or the request's scope changed.
    virtual QCoro::Task<SessionResp> fetchSession(CancellationToken token = {});
    virtual QCoro::Task<QList<HostedNode>> listNodes(CancellationToken token = {});
    virtual QCoro::Task<void> approveNode(qint64 id, CancellationToken token = {});
    // Sends nothing and ends as cancelled when `expectedVeskId` is no longer
    // the paired vault before an attempt.
    virtual QCoro::Task<PeerAddResp> addPeer(qint64 nodeId, Body body, std::optional<QString> expectedVeskId,
                                             CancellationToken token = {});
    // How many peers the service released for `deviceId`.
    virtual QCoro::Task<qint64> releasePeers(const QString &deviceId, CancellationToken token = {});
    virtual QCoro::Task<void> deleteNode(qint64 id, CancellationToken token = {});
    virtual QCoro::Task<void> renameNode(qint64 id, const QString &name, CancellationToken token = {});
    // Flips the node's lock; the state after the call.
    virtual QCoro::Task<bool> lockNode(qint64 id, CancellationToken token = {});
    // The access-list calls answer the node's whole list after the call.
    virtual QCoro::Task<QList<ACLUser>> listACL(qint64 nodeId, CancellationToken token = {});
    virtual QCoro::Task<QList<ACLUser>> addACL(qint64 nodeId, const QString &uid, CancellationToken token = {});
    virtual QCoro::Task<QList<ACLUser>> removeACL(qint64 nodeId, const QString &uid, CancellationToken token = {});
    virtual QCoro::Task<void> acceptInvite(qint64 nodeId, CancellationToken token = {});
    virtual QCoro::Task<void> declineInvite(qint64 nodeId, CancellationToken token = {});

    // ---- pieces of the exchange, public for tests and the fuzzer
    // The wait before "auth_unavailable" retry `attempt` (0, 1, 2), in seconds.
    static std::optional<double> unavailableRetryDelay(const std::optional<QString> &code, qint64 attempt);
    static constexpr double replayRetryDelay = 0.3;
    // The code of an error body ({"_res":"err",...}); logs it.
    static std::optional<QString> serverErrorCode(const QByteArray &body);
    // The user-facing text of a service code.
    static QString message(const std::optional<QString> &code);
    // An access-list uid as one path segment; none when it cannot be one.
    static std::optional<QString> encodePathSegment(const QString &uid);
    // Line 7 of the signed text: the encoded path, and "?" and the encoded
    // query when the URL has one (even an empty one).
    static QByteArray pathAndQuery(const QUrl &url);
    static QByteArray canonicalText(const QString &veskId, const QString &appId, qint64 ts, const QString &nonce,
                                    const QByteArray &method, const QUrl &url, const QByteArray &body);
    // The response step: the decoded record, or throws ToviAPIError.
    template <class T>
    static T responseStep(const HTTPReply &reply);

    // Whether the machine has no network now; a request waits for one
    // within its attempt's time. Tests replace it.
    std::function<bool()> isOffline;

Q_SIGNALS:
    void useDevServerChanged();

protected:
    // For test doubles: the same set-up without the start-up log line.
    struct Quiet {};
    explicit ToviAPI(Quiet);

private:
    void setUp(bool announce);
    struct Request;
    template <class T>
    QCoro::Task<T> getRequest(const QString &path, const Query &query, CancellationToken token);
    template <class T>
    QCoro::Task<T> postRequest(const QString &path, const Body &body, std::optional<QString> expectedVeskId,
                               CancellationToken token);
    template <class T>
    QCoro::Task<T> deleteRequest(const QString &path, const Body &body, CancellationToken token);
    template <class T>
    QCoro::Task<T> send(Request request, std::optional<QString> expectedVeskId, CancellationToken token);
    template <class T>
    QCoro::Task<T> signAndPerform(const Request &request, CancellationToken token);
    QCoro::Task<HTTPReply> perform(const Request &request, CancellationToken token);
    std::optional<QUrl> buildURL(const QString &path) const;

    bool m_useDevServer = false;
    qint64 m_serverGeneration = 0;
    std::unique_ptr<QNetworkAccessManager> m_session;
    // Cancelled when the client goes: ends the requests that wait for a network.
    CancellationSource m_gone;
};

} // namespace tovi
