/*
 * Declares the object behind a pairing page: plain getters hand out the current state, changed()
 * tells the page to read them again, and the page's actions start longer work as QCoro coroutines.
 * The generation number ties the pieces together, since coroutines and the countdown receive the
 * value they were started with and can compare it after a wait. The connection wait has its own
 * timer, flag and result among the private fields.
 */
#pragma once

#include "base/Clock.h"
#include "companion/MsgValue.h"
#include "companion/QRCodeGenerator.h"
#include "companion/QVAppAuthRequest.h"
#include "storage/Keychain.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <optional>

namespace QCoro {
// A declaration is enough for the return types below. A source file that defines or awaits these
// coroutines has to include qcoro/qcorotask.h itself.
template <typename T>
class Task;
}

namespace tovi {

// Equality covers the message as well as the kind, so two failures with different headlines
// compare unequal. The brace form in failed() depends on kind being declared before message.
struct PairingStatus {
    enum class Kind { idle, connecting, waitingScan, success, failed };
    Kind kind = Kind::idle;
    QString message; // failed: the headline
    static PairingStatus failed(const QString &headline) { return {Kind::failed, headline}; }
    bool operator==(const PairingStatus &) const = default;
};

// Signing this computer in with the companion app by QR code, signing out,
// and repairing a broken pairing identity or damaged secure storage. Main
// thread. Every start, cancel and reset advances `pairingGeneration`; work
// of an abandoned attempt checks it and touches nothing.
class PairingVM : public QObject {
    Q_OBJECT
public:
    explicit PairingVM(QObject *parent = nullptr);
    ~PairingVM() override;

    // ---- published (changed() after every change)
    const PairingStatus &status() const { return m_status; }
    // The QR symbol while waiting for the scan; the page draws it.
    const std::optional<QRCode> &qrCode() const { return m_qrCode; }
    const QString &qrPayload() const { return m_qrPayload; }
    int remainingSec() const { return m_remainingSec; }
    const std::optional<QString> &errorMsg() const { return m_errorMsg; }
    bool readsTwoFA() const { return m_readsTwoFA; }
    bool syncsAppData() const { return m_syncsAppData; }
    void setReadsTwoFA(bool on);
    void setSyncsAppData(bool on);
    // True for corrupt alone. A caller that must tell the other states apart needs
    // secureStorageState().
    bool secureStorageDamaged() const { return m_secureStorageState == SecretStorageState::corrupt; }
    SecretStorageState secureStorageState() const { return m_secureStorageState; }
    quint64 pairingGeneration() const { return m_pairingGeneration; }

    // ---- the page's actions
    void startPairing();
    void cancelPairing();
    void disconnect();
    void resetPairingIdentity();
    void resetSecureStorage();

    // ---- steps, reachable for tests
    void handleAuthorizationResult(const MsgValue::Map &result);
    void refreshSecureStorageState();

    static constexpr double tmpWsTimeout = 15;
    static constexpr int qrLifetime = 120;
    static QString qrPayloadFor(const QString &tmpId);

Q_SIGNALS:
    void changed();
    void tmpWsWaitFinished();

private:
    enum class ResetKind { identity, storage };
    // Tests for inequality, not order: work started at generation 4 is stale as soon as the
    // counter reads 5.
    bool isStale(quint64 generation) const { return generation != m_pairingGeneration; }
    void resetPairing(bool clearSession);
    void reportFailure(const QString &title, const QString &detail);
    void fail(const QString &headline, const QString &detail);
    void observeAuthorizationResult(quint64 generation);
    // The token is taken by value because a coroutine's frame keeps its own copy of such a
    // parameter; a reference could dangle once the caller has gone on.
    QCoro::Task<bool> connectTmpWs(QString expectedToken);
    void finishTmpWsWait(bool connected);
    void startCountdown(quint64 generation);
    std::optional<QByteArray> openAccountKey(const MsgValue::Map &result, const QByteArray &vaultPk);
    void startReset(ResetKind kind);
    QCoro::Task<void> runPairing(QVPairingSelection selection, quint64 generation);
    QCoro::Task<void> runReset(ResetKind kind, quint64 generation);
    QCoro::Task<void> resumePendingLogout();
    bool failStoredPairing(const QString &title, const QString &detail);
    void setStatus(const PairingStatus &s);
    static void resumeTwoFAService();

    PairingStatus m_status;
    std::optional<QRCode> m_qrCode;
    QString m_qrPayload;
    int m_remainingSec = qrLifetime;
    std::optional<QString> m_errorMsg;
    bool m_readsTwoFA = false;
    bool m_syncsAppData = false;
    SecretStorageState m_secureStorageState = SecretStorageState::readable;

    quint64 m_pairingGeneration = 0;
    std::optional<QVPairingSelection> m_selection;
    TimerHandle m_countdown;
    QMetaObject::Connection m_resultSubscription;
    QMetaObject::Connection m_wsStateSubscription;
    TimerHandle m_wsConnectTimeout;
    bool m_wsWaiting = false;
    // Has three states: empty is no recorded result, which differs from a recorded false.
    std::optional<bool> m_wsWaitResult;
};

} // namespace tovi
