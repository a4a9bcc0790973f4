#include "storage/PrivateHTTPSession.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace tovi {

namespace {

// Takes no cookie and offers none.
class NoCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
    bool insertCookie(const QNetworkCookie &) override { return false; }
    bool updateCookie(const QNetworkCookie &) override { return false; }
};

} // namespace

std::unique_ptr<QNetworkAccessManager> makePrivateURLSession() {
    auto session = std::make_unique<QNetworkAccessManager>();
    session->setCache(nullptr);
    session->setCookieJar(new NoCookieJar(session.get()));
    session->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    return session;
}

void abortWhenLarger(QNetworkReply *reply, qint64 maxBytes, std::function<void()> onTooLarge) {
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, maxBytes, onTooLarge = std::move(onTooLarge)](qint64 received, qint64 total) {
                         if ((received > maxBytes || total > maxBytes) && reply->isRunning()) {
                             onTooLarge();
                             reply->abort();
                         }
                     });
}

URLError::URLError(Code code, QString message)
    : Error(QStringLiteral("URLError"), static_cast<qint64>(code), std::move(message), QStringLiteral("URLError")) {}

} // namespace tovi
