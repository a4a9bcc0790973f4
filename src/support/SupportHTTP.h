#pragma once

#include "storage/PrivateHTTPSession.h"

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
