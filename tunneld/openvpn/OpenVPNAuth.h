#pragma once

#include "openvpn/OpenVPNManagement.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace tovi::openvpn {

// What the user gave for a login: stored in the provider configuration or
// passed once with the start. Never logged.
struct Credentials {
    QString username;
    QString password;
    QString pin;
    QString otp;
};

// How user name, password, PIN and one-time code reach the server. openvpn
// asks for credentials over the management channel, in one of three ways:
//
// 1. A plain "Need 'Auth' username/password". Servers without a challenge
//    that want a second factor expect it appended to the password, PIN
//    first (the "password+token" convention; a PIN-only or OTP-only login
//    has an empty password and sends just the PIN and/or code). So the
//    password sent is password + pin + otp, empty parts left out.
// 2. A static challenge ("SC:flags,text" on the request, from the
//    configuration's static-challenge). The reply is
//    "SCRV1:base64(secret):base64(response)". The response is the one-time
//    code; the PIN, being a fixed secret, stays with the password
//    (secret = password + pin). Without a code the PIN is the response.
// 3. A dynamic challenge: the server fails the first login with
//    "CRV1:flags:state_id:base64(username):text" and openvpn asks again. The
//    reply is the challenge's user name and "CRV1::state_id::response",
//    the response being the one-time code, else the PIN.
// A request for the private key passphrase is answered with the password.
struct AuthReply {
    enum class Outcome {
        Send,                // commands() holds the reply
        MissingCredentials,  // nothing to log in with
        MissingSecondFactor, // a challenge needs a PIN or one-time code and there is none
        Unsendable,          // a value holds a line break or is too long for the management channel
        Unsupported,         // a request type we have no answer for
    };
    Outcome outcome = Outcome::Unsupported;
    QString requestType;
    QString username;
    QString password;
    bool answersChallenge = false;

    // "username \"Auth\" …\n" and "password \"Auth\" …\n" (or only the
    // password line for a password-only request).
    QList<QByteArray> commands() const;
};

AuthReply answerCredentialRequest(const Credentials &creds, const ManagementMessage &request,
                                  const std::optional<ManagementMessage::DynamicChallenge> &pendingChallenge);

// The pieces, for the documentation above and its tests.
QString plainPassword(const Credentials &creds);
QString staticChallengePassword(const QString &secret, const QString &response);
QString dynamicChallengePassword(const QString &stateId, const QString &response);

} // namespace tovi::openvpn
