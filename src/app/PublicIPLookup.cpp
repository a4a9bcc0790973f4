/*
 * Fetches the public address as text from a configured HTTPS service. lookup() checks the URL,
 * sends one GET through a session created on first use and kept for later calls, and leaves
 * judging the answer to addressFromReply(). Each refusal ends in the same empty result, so callers
 * cannot tell the causes apart.
 */
#include "app/PublicIPLookup.h"

#include "base/AppInfo.h"
#include "base/Shared.h"
#include "storage/PrivateHTTPSession.h"
#include "support/SupportHTTP.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>

namespace tovi {

PublicIPLookup &PublicIPLookup::shared() {
    return SharedInstances::get<PublicIPLookup>([] { return std::make_unique<PublicIPLookup>(); });
}

PublicIPLookup::PublicIPLookup() = default;
PublicIPLookup::~PublicIPLookup() = default;

std::optional<QString> PublicIPLookup::addressFromReply(int status, const QByteArray &body) {
    // An error page or a refused redirect is not an address.
    if (status < 200 || status > 299 || body.size() > maxBodyBytes)
        return std::nullopt;
    // Stateless makes a character cut off at the end of the body an error instead of holding it
    // for a next call. The decoding happens on conversion to QString, so hasError() must come
    // after it.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(body);
    if (utf8.hasError())
        return std::nullopt;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

QCoro::Task<std::optional<QString>> PublicIPLookup::lookup(CancellationToken token) {
    const QUrl url(AppInfo::configured(AppInfo::Service::publicIPEcho).trimmed(), QUrl::StrictMode);
    // The token is read once, before anything is sent.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() || token.isCancelled())
        co_return std::nullopt;
    if (!m_session)
        m_session = makePrivateURLSession();
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", "curl/8.0");
    request.setRawHeader("Cache-Control", "no-store");
    // A cached answer could predate a network change, so the cache is neither read nor written.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    SupportReply reply;
    try {
        reply = co_await supportExchange(*m_session, request, QByteArrayLiteral("GET"), {}, timeoutSeconds,
                                         maxBodyBytes);
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    if (!reply.isHttp)
        co_return std::nullopt;
    co_return addressFromReply(reply.status, reply.body);
}

} // namespace tovi
