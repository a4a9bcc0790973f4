#pragma once

#include "base/Error.h"

#include <QString>
#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace tovi {

// The most a reply's status line and header lines (and a chunked body's
// trailer lines) may take, with at most 100 header fields. Real replies of
// these services have well under 2 KiB of headers.
inline constexpr qint64 maxReplyHeaderBytes = qint64(64) << 10;

// A network session for the app's HTTP clients. Its http and https replies
// are read by the app's own HTTP/1.1 reader, which keeps at most
// maxReplyHeaderBytes of a reply's head while it arrives: a longer head ends
// the reply with QNetworkReply::ProtocolFailure and headersWereTooLarge().
// (Qt's reader holds a head whole in memory, however long it grows, and
// tells nothing of it until it ends.) Otherwise it behaves as a plain
// QNetworkAccessManager: cookies in memory, redirects followed unless they
// lead from https to http. Each request has a connection of its own.
std::unique_ptr<QNetworkAccessManager> makeURLSession();

// A network session that keeps nothing between requests (no cache, no
// cookies) and never follows a redirect: a 3xx answer is the request's
// result. For the public-IP lookup, the debug-report upload and the
// companion data, support and node service clients.
std::unique_ptr<QNetworkAccessManager> makePrivateURLSession();

// Whether `reply` of a session above ended because its head passed
// maxReplyHeaderBytes.
bool headersWereTooLarge(const QNetworkReply &reply);

// How many separately allocated pieces hold the unread body of `reply` of a
// session above: a few per 64 KiB held, whatever the size of the reads and
// chunks the body came in.
qsizetype replyBodyPieces(const QNetworkReply &reply);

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
// whole. A head over maxReplyHeaderBytes calls `onTooLarge` too. For every
// client that reads a reply of the sessions above.
void abortWhenLarger(QNetworkReply *reply, qint64 maxBytes, std::function<void()> onTooLarge);

// A failure below HTTP: the request never reached the service or its answer
// never arrived whole. Nothing of the reply is kept.
class URLError : public Error {
public:
    enum class Code : qint64 {
        badURL = -1000,
        timedOut = -1001,
        cancelled = -999,
        tooLarge = -1103,   // the reply's head or body is over its limit
        network = -1005,    // connection, TLS or a cut body
    };
    URLError(Code code, QString message);
    Code urlCode() const { return static_cast<Code>(code()); }
    static URLError badURL() { return URLError(Code::badURL, QStringLiteral("bad URL")); }
};

} // namespace tovi
