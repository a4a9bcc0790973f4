#pragma once

#include "base/Cancellation.h"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace tovi {

// Asks the public-IP echo service under which address this machine is seen.
// The service URL is the setting "tovi.publicIPURL" over the build default
// (TOVI_PUBLIC_IP_URL); without one, no lookup is made. Main thread only.
class PublicIPLookup : public QObject {
    Q_OBJECT
public:
    static PublicIPLookup &shared();
    PublicIPLookup();
    ~PublicIPLookup() override;

    static constexpr double timeoutSeconds = 5.0;
    // An address is a few dozen bytes; anything much longer is not one.
    static constexpr qint64 maxBodyBytes = 1024;

    // The trimmed answer, or nothing when there is no service, the request
    // fails or times out, the status is not 2xx, or the body is too long,
    // not UTF-8 or blank. Never throws.
    QCoro::Task<std::optional<QString>> lookup(CancellationToken token = {});
    // The body of a 2xx answer as the address text, by the same rules.
    static std::optional<QString> addressFromReply(int status, const QByteArray &body);

private:
    std::unique_ptr<QNetworkAccessManager> m_session;
};

} // namespace tovi
