#pragma once

#include "storage/VPNProfile.h"

#include <QObject>
#include <optional>

namespace tovi {

class AppState;
class MainVM;

// What the credential form shows for the main view model's state: which
// blocks, which controls, whether Connect is enabled.
struct AuthFormOutput {
    std::optional<QString> profileName; // none: no profile selected
    bool showsUsername = false;
    bool showsPassword = false;
    bool showsPin = false;
    bool showsTwoFA = false;
    bool showsOTP = false;
    bool showsFetchButton = false;
    bool showsFetchSpinner = false;
    bool showsRememberUsername = false;
    bool showsRememberPin = false;
    bool showsAutoConnect = false;
    bool showsWaiting = false;
    bool submitEnabled = false;
    bool operator==(const AuthFormOutput &) const = default;
};

// The rules of the credential form over a MainVM (which holds every field);
// the form itself keeps only its keyboard focus.
class AuthFormModel : public QObject {
    Q_OBJECT
public:
    enum class Field { username, pin, otp, pswd };
    // A form with no profile, or a password profile, uses the password rules.
    enum class Mode { password, otpPin, pin, otp, none };

    AuthFormModel(MainVM &vm, AppState &appState, QObject *parent = nullptr);
    MainVM &vm() const { return m_vm; }

    Mode mode() const;
    bool canUseCompanionOTP() const;
    bool isSubmitDisabled() const;
    std::optional<Field> firstEmptyField() const;
    std::optional<Field> initialFocus() const;
    AuthFormOutput output() const;
    // The two-factor picker's rows after "Manual Input": (id, display name).
    QList<std::pair<QString, QString>> twoFAChoices() const;

    // Return in a field: the field to move the focus to, or none after a
    // submit or when nothing is to be done.
    std::optional<Field> submitFromField();
    // The Connect button and its default-key shortcut.
    void submit();
    // The Cancel button, Escape and the host's close.
    void cancel();
    // The fetch button: fetches the code of the chosen entry. The fetch
    // outlives the form; only the view model is touched when it ends.
    void startOTPFetch();

    // Edits from the form's controls.
    void setText(Field field, const QString &text);
    QString text(Field field) const;
    void setRememberUsername(bool on);
    void setRememberPin(bool on);
    void setAutoSubmitOtp(bool on);
    void setSelectedTwoFAId(const std::optional<QString> &id);

Q_SIGNALS:
    // Any state the form shows may have changed; views re-read and apply
    // what differs.
    void changed();

private:
    MainVM &m_vm;
    AppState &m_appState;
};

QString twoFADisplayName(const QString &label, const std::optional<QString> &issuer);

} // namespace tovi
