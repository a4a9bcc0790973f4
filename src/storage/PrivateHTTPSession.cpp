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

constexpr qint64 kReadAheadSlack = qint64(256) << 10;

} // namespace

std::unique_ptr<QNetworkAccessManager> makePrivateURLSession() {
    auto session = makeURLSession();
    session->setCache(nullptr);
    session->setCookieJar(new NoCookieJar(session.get()));
    session->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    return session;
}

void abortWhenLarger(QNetworkReply *reply, qint64 maxBytes, std::function<void()> onTooLarge) {
    // Without a bound the reader takes in as fast as the peer sends, so a
    // fast sender could queue far more than the cap before the first
    // progress report. The reader stops short of the bound, in chunks, so
    // the bound leaves room to pass the cap.
    reply->setReadBufferSize(maxBytes + kReadAheadSlack);
    // The reader ends a reply whose head is too long by itself.
    QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [reply, onTooLarge] {
        if (headersWereTooLarge(*reply))
            onTooLarge();
    });
    auto refuse = [reply, onTooLarge = std::move(onTooLarge)] {
        if (reply->isRunning()) {
            onTooLarge();
            reply->abort();
        }
    };
    // An announced length is known before any of the body is read.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, maxBytes, refuse] {
        bool ok = false;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok && length > maxBytes)
            refuse();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxBytes, refuse](qint64 received, qint64 total) {
        if (received > maxBytes || total > maxBytes || reply->bytesAvailable() > maxBytes)
            refuse();
    });
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply, maxBytes, refuse] {
        if (reply->bytesAvailable() > maxBytes)
            refuse();
    });
}

URLError::URLError(Code code, QString message)
    : Error(QStringLiteral("URLError"), static_cast<qint64>(code), std::move(message), QStringLiteral("URLError")) {}

} // namespace tovi
