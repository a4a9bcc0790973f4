#pragma once

#include "base/Cancellation.h"
#include "companion/MsgValue.h"
#include "companion/QVAppAuthRequest.h"

#include <QObject>
#include <optional>
#include <variant>

class QNetworkAccessManager;
class QUrl;

namespace QCoro {
template <typename T>
class Task;
}

namespace tovi {

// Client of the companion service: the unsealed handshake that issues a
// temporary id, and sealed actions whose replies are opened by ZMP::open.
// Main thread; every request ends after 60 s on the shared clock.
class QVAPI : public QObject {
    Q_OBJECT
public:
    static QVAPI &shared();
    QVAPI();
    ~QVAPI() override;

    // The build (or the settings) name a companion service with both pinned
    // keys; without one signing in is off.
    static bool hasService();
    static QString noServiceText();

    struct APIError {
        enum class Kind { http, network, server, handshake, crypto };
        Kind kind = Kind::network;
        int status = 0; // http
        QString text;   // network, server
        // "http(500)", "network(\"Invalid URL\")", "server(\"sign_invalid\")", "handshake", "crypto"
        QString describe() const;
        bool operator==(const APIError &) const = default;
    };
    using ActionResult = std::variant<MsgValue::Map, APIError>;

    enum class LogoutOutcome : quint8 { completed = 0, credentialGone = 1, unknown = 2 };

    struct AccountKeyReply {
        QByteArray box;
        std::optional<QByteArray> veskEncPk;
    };

    // "https://host/v3": the companion base URL without a trailing slash;
    // empty when this build has no companion service.
    const QString baseURL;
    static inline const QString handshakePath = QStringLiteral("/handshake");
    static inline const QString actionPath = QStringLiteral("/");

    virtual QCoro::Task<std::optional<QString>> handshake(bool force, QVPairingSelection selection,
                                                          CancellationToken token = {});
    virtual QCoro::Task<ActionResult> fileList(std::optional<QString> listVer);
    virtual QCoro::Task<std::optional<AccountKeyReply>> appReqAccountKey();
    virtual QCoro::Task<LogoutOutcome> appLogout(QString appId);
    virtual QCoro::Task<ActionResult> action(QString act, MsgValue::Map params, int attempt,
                                             std::optional<QString> overrideId, bool report);

    // "Tovi <host name>", bounded for the companion's device list.
    static QString companionDeviceName();
    static QString companionDeviceName(const QString &hostName);
    // systemd-hostnamed's pretty name, else the machine's host name.
    static QString localHostName();

    static constexpr double requestTimeout = 60;

    struct Reply {
        bool isHttp = false;
        int status = 0;
        QByteArray body;
        std::optional<QString> transportError;
    };
    // One sealed POST on `nam`, ended after `timeout` seconds of the shared
    // clock. `noStore` also asks every cache on the way to keep nothing.
    static QCoro::Task<Reply> postSealed(QNetworkAccessManager *nam, QUrl url, QByteArray body, double timeout,
                                         bool noStore);
    // "https://host/v3" + path, or none when that is no valid URL.
    static std::optional<QUrl> actionURL(const QString &base, const QString &path);

private:
    QCoro::Task<Reply> post(QUrl url, QByteArray body);

    QNetworkAccessManager *m_nam = nullptr;
};

} // namespace tovi
