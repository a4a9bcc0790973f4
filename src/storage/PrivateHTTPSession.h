#pragma once

#include "base/Error.h"

#include <QString>
#include <memory>

class QNetworkAccessManager;

namespace tovi {

// A network session that keeps nothing between requests (no cache, no
// cookies) and never follows a redirect: a 3xx answer is the request's
// result. For the public-IP lookup, the debug-report upload and the
// companion data, support and update clients.
std::unique_ptr<QNetworkAccessManager> makePrivateURLSession();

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
