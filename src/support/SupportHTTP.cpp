/*
 * Runs one request for the support service as a coroutine and ends in either a SupportReply or a
 * thrown URLError. While it waits, a timer and a size watcher may cut the reply short; each
 * records its reason in a shared local, because an aborted reply no longer tells why it ended.
 * After the wait that reason is judged first, then the transport error, and the body is read last.
 */
#include "support/SupportHTTP.h"

#include "base/AppInfo.h"
#include "base/Clock.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <qcoro/qcoronetworkreply.h>

namespace tovi {

QString supportBaseURL() {
    QString text = AppInfo::configured(AppInfo::Service::support).trimmed();
    while (text.endsWith(u'/'))
        text.chop(1);
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()
        || !url.path().isEmpty() || url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return {};
    return text;
}

QCoro::Task<SupportReply> supportExchange(QNetworkAccessManager &session, QNetworkRequest request, QByteArray method,
                                          QByteArray body, double timeoutSeconds, qint64 maxBodyBytes) {
    // The reply may be deleted while the coroutine is suspended; the QPointer then reads as null
    // instead of dangling.
    QPointer<QNetworkReply> reply = session.sendCustomRequest(request, method, body);
    enum class Cut { none, timedOut, tooLarge } cut = Cut::none;
    TimerHandle timeout = Clock::shared().after(
        timeoutSeconds,
        [reply, &cut] {
            if (reply && reply->isRunning()) {
                // Record the cause first: abort() can finish the reply at once and so resume the
                // waiting coroutine.
                cut = Cut::timedOut;
                reply->abort();
            }
        },
        reply.data());
    abortWhenLarger(reply.data(), maxBodyBytes, [&cut] { cut = Cut::tooLarge; });
    co_await reply.data();
    timeout.cancel();
    if (!reply)
        throw URLError(URLError::Code::cancelled, QStringLiteral("The request was abandoned."));
    reply->deleteLater();
    switch (cut) {
    case Cut::timedOut:
        throw URLError(URLError::Code::timedOut, QCoreApplication::translate("SupportHTTP", "The request timed out."));
    case Cut::tooLarge:
        throw URLError(URLError::Code::tooLarge, QCoreApplication::translate("SupportHTTP", "The reply was too large."));
    case Cut::none: break;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An HTTP error status is still an answer; anything else below it
    // (refused, TLS, a body cut short) is not.
    const QNetworkReply::NetworkError error = reply->error();
    // Codes below ProxyConnectionRefusedError are connection-level errors, and they fail even with
    // a status: a 200 whose connection drops midway throws. A 404 has a status and a higher code,
    // so it is returned. Without a status, every error fails.
    const bool transportFailure = error != QNetworkReply::NoError
        && (!status.isValid() || error < QNetworkReply::ProxyConnectionRefusedError);
    if (transportFailure)
        throw URLError(URLError::Code::network, reply->errorString());
    SupportReply out;
    out.isHttp = status.isValid();
    out.status = status.toInt();
    out.body = reply->readAll();
    // Measures what was really read, whatever the watcher saw; a body of exactly maxBodyBytes
    // still passes.
    if (out.body.size() > maxBodyBytes)
        throw URLError(URLError::Code::tooLarge, QCoreApplication::translate("SupportHTTP", "The reply was too large."));
    co_return out;
}

} // namespace tovi
