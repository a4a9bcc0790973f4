#pragma once

#include "base/Error.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;
class QNetworkRequest;

namespace tovi {

// The support service's origin: the setting "tovi.supportURL" or the build
// default, accepted only as an https origin (no path, query or user info),
// without a trailing slash. Empty when this build has no support service.
QString supportBaseURL();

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

struct SupportReply {
    bool isHttp = false;
    int status = 0;
    QByteArray body;
};

// Sends `request` with `method` and waits for the whole answer, at most
// `timeoutSeconds` on the injected clock and `maxBodyBytes` of body. A 3xx is
// returned as it is. Throws URLError on any transport failure.
QCoro::Task<SupportReply> supportExchange(QNetworkAccessManager &session, QNetworkRequest request, QByteArray method,
                                          QByteArray body, double timeoutSeconds, qint64 maxBodyBytes);

} // namespace tovi
