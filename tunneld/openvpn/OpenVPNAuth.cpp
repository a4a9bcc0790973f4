#include "openvpn/OpenVPNAuth.h"

namespace tovi::openvpn {

QString plainPassword(const Credentials &creds) {
    return creds.password + creds.pin + creds.otp;
}

QString staticChallengePassword(const QString &secret, const QString &response) {
    return QStringLiteral("SCRV1:") + QString::fromLatin1(secret.toUtf8().toBase64()) + QLatin1Char(':')
        + QString::fromLatin1(response.toUtf8().toBase64());
}

QString dynamicChallengePassword(const QString &stateId, const QString &response) {
    return QStringLiteral("CRV1::") + stateId + QStringLiteral("::") + response;
}

QList<QByteArray> AuthReply::commands() const {
    QList<QByteArray> out;
    if (outcome != Outcome::Send)
        return out;
    const auto type = quoteManagementArg(requestType);
    const auto user = quoteManagementArg(username);
    const auto pass = quoteManagementArg(password);
    if (!type || !user || !pass)
        return out;
    if (!username.isNull())
        out.append("username " + *type + ' ' + *user + '\n');
    out.append("password " + *type + ' ' + *pass + '\n');
    return out;
}

AuthReply answerCredentialRequest(const Credentials &creds, const ManagementMessage &request,
                                  const std::optional<ManagementMessage::DynamicChallenge> &pendingChallenge) {
    AuthReply r;
    r.requestType = request.requestType;
    const QString secondFactor = !creds.otp.isEmpty() ? creds.otp : creds.pin;

    if (request.requestType == QLatin1String("Private Key")) {
        if (creds.password.isEmpty()) {
            r.outcome = AuthReply::Outcome::MissingCredentials;
            return r;
        }
        r.password = creds.password;
    } else if (request.requestType != QLatin1String("Auth") || !request.wantsUsername) {
        r.outcome = AuthReply::Outcome::Unsupported;
        return r;
    } else if (pendingChallenge && !request.staticChallenge) {
        if (pendingChallenge->responseRequired && secondFactor.isEmpty()) {
            r.outcome = AuthReply::Outcome::MissingSecondFactor;
            return r;
        }
        r.username = pendingChallenge->username.isEmpty() ? creds.username : pendingChallenge->username;
        r.password = dynamicChallengePassword(pendingChallenge->stateId, secondFactor);
        r.answersChallenge = true;
    } else if (request.staticChallenge) {
        if (secondFactor.isEmpty()) {
            r.outcome = AuthReply::Outcome::MissingSecondFactor;
            return r;
        }
        const QString secret = creds.password + (creds.otp.isEmpty() ? QString() : creds.pin);
        r.username = creds.username;
        r.password = staticChallengePassword(secret, secondFactor);
        r.answersChallenge = true;
    } else {
        if (creds.username.isEmpty() && plainPassword(creds).isEmpty()) {
            r.outcome = AuthReply::Outcome::MissingCredentials;
            return r;
        }
        r.username = creds.username;
        r.password = plainPassword(creds);
    }
    if (r.username.isNull() && request.wantsUsername)
        r.username = QLatin1String("");
    r.outcome = AuthReply::Outcome::Send;
    if (r.commands().isEmpty())
        r.outcome = AuthReply::Outcome::Unsendable;
    return r;
}

} // namespace tovi::openvpn
