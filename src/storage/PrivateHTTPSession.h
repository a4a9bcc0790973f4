#pragma once

#include "base/Error.h"

#include <QString>
#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace tovi {

// A network session that keeps nothing between requests (no cache, no
// cookies) and never follows a redirect: a 3xx answer is the request's
// result. For the public-IP lookup, the debug-report upload and the
// companion data, support and update clients.
std::unique_ptr<QNetworkAccessManager> makePrivateURLSession();

// The largest reply body the companion service (handshake, actions, AppData)
// may send. Its largest real reply is an AppData file holding a cloud
// snapshot: profile records of about 1 KB and secret bundles of at most
// about 1 MiB each (an imported configuration's cap), base64 in JSON, so
// 16 MiB fits ten profiles at that cap or several hundred ordinary ones. A
// larger body is refused before anything of it is decoded: decoding is what
// costs memory, many times the body's size.
inline constexpr qint64 maxCompanionReplyBytes = qint64(16) << 20;

// Aborts `reply` as soon as its announced length or the bytes received so
// far pass `maxBytes`, calling `onTooLarge` first; the body is never held
// whole. For every client that reads a reply of the private session.
void abortWhenLarger(QNetworkReply *reply, qint64 maxBytes, std::function<void()> onTooLarge);

// A failure below HTTP: the request never reached the service or its answer
// never arrived whole. Nothing of the reply is kept.
class URLError : public Error {
public:
    enum class Code : qint64 {
        badURL = -1000,
        timedOut = -1001,
        cancelled = -999,
        tooLarge = -1103,   // the reply body is over the limit
        network = -1005,    // connection, TLS or a cut body
    };
    URLError(Code code, QString message);
    Code urlCode() const { return static_cast<Code>(code()); }
    static URLError badURL() { return URLError(Code::badURL, QStringLiteral("bad URL")); }
};

} // namespace tovi
