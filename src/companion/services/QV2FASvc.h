#pragma once

#include "companion/MsgValue.h"

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <atomic>
#include <functional>
#include <optional>
#include <variant>

namespace QCoro {
template <typename T>
class Task;
}

namespace tovi {

class CancellationToken;
enum class AccountKeyEnsureResult;
enum class WsState;

// The two-factor entries of the paired vault and the fetch of their one-time
// codes. Main thread, except `_snapshot`, which any thread may copy under
// `_snapshotLock`. Nothing is kept on disk.
class QV2FASvc : public QObject {
    Q_OBJECT
public:
    struct Entry {
        QString id;
        QString label;
        std::optional<QString> issuer;
        QString displayName() const;
        bool isLocked() const;
        bool operator==(const Entry &) const = default;
    };
    static QString lockedLabel(const QString &id);

    // The companion client, account key and WebSocket as this service uses
    // them. The app binds the shared objects; tests bind their own.
    struct Deps {
        struct Failure {
            QString description; // the error's log description
        };
        using Reply = std::variant<MsgValue::Map, Failure>;
        std::function<QCoro::Task<Reply>(std::optional<QString> listVer)> fileList;
        std::function<QCoro::Task<Reply>(QString act, MsgValue::Map params)> action;
        std::function<QSet<QString>()> capabilities;
        std::function<qint64()> sessionGeneration;
        std::function<bool()> hasNumericId;
        std::function<bool()> accountKeyAvailable;
        std::function<std::optional<QByteArray>(const QByteArray &)> decryptWithAccountKey;
        std::function<QCoro::Task<AccountKeyEnsureResult>(bool force)> ensureAccountKey;
        std::function<WsState()> wsState;
        std::function<void()> wsConnect; // without reconnecting
        std::function<void()> wsDisconnect;
        std::function<bool()> wsShouldReconnect;
    };
    struct DecResult {
        QString status;
        QList<MsgValue::Map> list;
    };

    static QV2FASvc &shared();
    // `observeWs` hooks the shared WebSocket's pushes to this instance.
    explicit QV2FASvc(Deps deps, bool observeWs = false);
    ~QV2FASvc() override;

    // ---- list
    QList<Entry> entries() const { return m_entries; }
    QList<Entry> snapshot() const;
    QCoro::Task<void> refresh(bool force);
    void resetSession();

    // While set, the service neither refreshes nor accepts results.
    std::atomic<bool> _suspended{false};

    // ---- one-time codes
    QCoro::Task<std::optional<QString>> fetchCode(QString fileId, CancellationToken token);
    QCoro::Task<std::optional<QString>> fetchCode(QString fileId);

    // The pushes this service reacts to; the app connects them to WsMgr.
    void scopeUpdated();
    void decryptionResultReceived(const DecResult &result);

    // One "totp_data" value → the code to use now, or none.
    static std::optional<QString> parseTotpData(const MsgValue *value);
    // The code for `fileId` among the items of a reply body, or none.
    static std::optional<QString> totpFromReply(const QString &fileId, const MsgValue::List &items);
    static std::optional<MsgValue::Map> unpackMsgpackMap(const QByteArray &bytes);

    // Fixed settings, in seconds.
    static constexpr double refreshItv = 60;
    static constexpr double pollItv = 2;
    static constexpr int pollMaxRetry = 30;
    static constexpr double wsTimeout = 60;
    static constexpr double wsConnWaitItv = 0.2;
    static constexpr int wsConnMaxWait = 15;
    static constexpr qint64 totpExpiryThreshold = 2;

    // Test reads of the listing state.
    const std::optional<QString> &listVer() const { return _listVer; }
    const std::optional<QString> &akRefetchedAtListVer() const { return _akRefetchedAtListVer; }

Q_SIGNALS:
    void entriesChanged();
    // Internal: fans a push out to the running fetches.
    void decResultArrived(const tovi::QV2FASvc::DecResult &result);

private:
    enum class Note { keyMissing = 1, decryptFailed = 2 };
    bool sessionValid(qint64 generation) const;
    bool hasCapability() const;
    void publish(bool log, bool incremental);
    std::optional<Entry> parseItem(const MsgValue::Map &item, int &notes) const;
    void handleListReply(const Deps::Reply &reply, qint64 generation, bool incremental);
    QCoro::Task<void> recoverKeyMissing(qint64 generation);
    QCoro::Task<void> recoverDecryptFailed(qint64 generation);
    void checkLockedPlaceholders(qint64 generation);
    std::optional<QString> codeOfDoneReply(const QString &fileId, const MsgValue::Map &reply) const;
    QCoro::Task<std::optional<QString>> waitForCode(QString fileId, qint64 generation, bool push, bool polling,
                                                    CancellationToken token);
    QCoro::Task<std::optional<QString>> pushWaiter(QString fileId, qint64 generation, CancellationToken token);
    QCoro::Task<std::optional<QString>> poller(QString fileId, qint64 generation, CancellationToken token);
    bool fetchValid(qint64 generation, const CancellationToken &token) const;

    Deps m_deps;
    QList<Entry> m_entries;
    QList<Entry> _cachedEntries;
    QList<Entry> _snapshot;
    mutable QMutex _snapshotLock;
    std::optional<QString> _listVer;
    std::optional<qint64> _listVerGen;
    QDateTime _lastRefresh;
    std::optional<QString> _akRefetchedAtListVer;
    // WebSocket users among running fetches; the last one to end closes a
    // socket that a fetch opened.
    int m_wsFetches = 0;
    bool m_wsOpenedForFetch = false;
};

} // namespace tovi
