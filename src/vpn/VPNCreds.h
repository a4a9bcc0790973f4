#pragma once

#include <QString>
#include <QUuid>
#include <optional>

namespace tovi {

// The login texts of an OpenVPN connect, from the credential form to the
// OpenVPN manager. Any of them may be empty.
struct VPNCreds {
    QString username;
    QString pswd;
    QString pin;
    QString otp;

    // No user name and no password: nothing to write into the provider
    // configuration. PIN and one-time code do not count.
    bool isEmpty() const { return username.isEmpty() && pswd.isEmpty(); }
    bool operator==(const VPNCreds &) const = default;
};

// Which credential form is on screen and which one-time-code fetch it still
// awaits, so that a late answer for another showing of the form is dropped.
struct VPNAuthSession {
    struct Identity {
        QUuid id; // new for every showing of the form
        QUuid profileID;
        qint64 accountGeneration = 0;
        bool operator==(const Identity &) const = default;
    };
    struct OTPRequest {
        QUuid id; // new for every fetch
        Identity session;
        QString fileID; // the companion's two-factor entry
        qint64 accountGeneration = 0;
        bool operator==(const OTPRequest &) const = default;
    };

    std::optional<Identity> current;
    std::optional<OTPRequest> otpRequest;

    // The form shown is `identity`, and it asks for `profileID`.
    bool matches(const Identity &identity, const std::optional<QUuid> &profileID) const {
        return current && *current == identity && profileID && *profileID == identity.profileID;
    }
    // Consumes the awaited request: true for the first answer to it, false
    // for a second answer or for a request that was replaced or cancelled.
    bool isPending(const OTPRequest &request) {
        if (!otpRequest || !(*otpRequest == request))
            return false;
        otpRequest.reset();
        return true;
    }
};

} // namespace tovi
