/*
 * Derives what a credential form shows and allows from the main view model, storing no form state
 * of its own. mode() turns the selected profile into a set of rules, and the visibility, focus and
 * submit checks all start from it. Edits are written straight into the view model, whose change
 * signals come back as changed(), upon which a view reads output() again. Submitting and fetching
 * start coroutines bound to the view model rather than to this object.
 */
#include "ui/detail/AuthFormModel.h"

#include "app/AppState.h"
#include "ui/main/MainVM.h"

#include <qcoro/qcorotask.h>

namespace tovi {

// Label "alice" with issuer "Example" gives "alice (Example)"; a missing or empty issuer leaves
// the label alone.
QString twoFADisplayName(const QString &label, const std::optional<QString> &issuer) {
    if (issuer && !issuer->isEmpty())
        return label + QStringLiteral(" (") + *issuer + QLatin1Char(')');
    return label;
}

AuthFormModel::AuthFormModel(MainVM &vm, AppState &appState, QObject *parent)
    : QObject(parent), m_vm(vm), m_appState(appState) {
    // The braced list needs one common member pointer type, so these signals must share a
    // signature; the AppState signal is connected separately. Login matters because
    // canUseCompanionOTP() depends on it.
    for (auto signal : {&MainVM::selectedProfileChanged, &MainVM::authFieldsChanged, &MainVM::twoFAEntriesChanged,
                        &MainVM::selectedTwoFAIdChanged, &MainVM::isFetchingOTPChanged})
        QObject::connect(&vm, signal, this, &AuthFormModel::changed);
    QObject::connect(&appState, &AppState::isLoggedInChanged, this, &AuthFormModel::changed);
}

// No profile means the password rules, while a profile without an auth mode means none, where
// nothing has to be filled in.
AuthFormModel::Mode AuthFormModel::mode() const {
    const std::optional<VPNProfile> &p = m_vm.selectedProfile();
    if (!p)
        return Mode::password;
    const std::optional<VPNAuthMode> m = p->authMode();
    if (!m)
        return Mode::none;
    switch (*m) {
    case VPNAuthMode::password: return Mode::password;
    case VPNAuthMode::otpPin: return Mode::otpPin;
    case VPNAuthMode::pin: return Mode::pin;
    case VPNAuthMode::otp: return Mode::otp;
    }
    return Mode::password;
}

bool AuthFormModel::canUseCompanionOTP() const {
    const Mode m = mode();
    return m_appState.isLoggedIn() && m_vm.selectedProfile() && (m == Mode::otpPin || m == Mode::otp);
}

// "Empty" means no characters at all: blanks count as filled.
bool AuthFormModel::isSubmitDisabled() const {
    switch (mode()) {
    case Mode::password: return m_vm.authUsername.isEmpty() || m_vm.authPswd.isEmpty();
    case Mode::otpPin: return m_vm.authPin.isEmpty() || m_vm.authOtp.isEmpty();
    case Mode::pin: return m_vm.authPin.isEmpty();
    case Mode::otp: return m_vm.authOtp.isEmpty();
    case Mode::none: return false;
    }
    return false;
}

// Checks in the order the fields are filled. The single-field modes report nothing even when their
// field is empty, so callers still need isSubmitDisabled().
std::optional<AuthFormModel::Field> AuthFormModel::firstEmptyField() const {
    switch (mode()) {
    case Mode::password:
        if (m_vm.authUsername.isEmpty())
            return Field::username;
        if (m_vm.authPswd.isEmpty())
            return Field::pswd;
        return std::nullopt;
    case Mode::otpPin:
        if (m_vm.authPin.isEmpty())
            return Field::pin;
        if (m_vm.authOtp.isEmpty())
            return Field::otp;
        return std::nullopt;
    default: return std::nullopt;
    }
}

// With two fields, the second gets the focus once the first is filled, even if the second is
// filled too.
std::optional<AuthFormModel::Field> AuthFormModel::initialFocus() const {
    switch (mode()) {
    case Mode::password: return m_vm.authUsername.isEmpty() ? Field::username : Field::pswd;
    case Mode::otpPin: return m_vm.authPin.isEmpty() ? Field::pin : Field::otp;
    case Mode::pin: return Field::pin;
    case Mode::otp: return Field::otp;
    case Mode::none: return std::nullopt;
    }
    return std::nullopt;
}

// For example, logged in with an otpPin profile, a chosen entry, a PIN but no code and no fetch
// running: the fetch button shows, the spinner does not, and submit is disabled.
AuthFormOutput AuthFormModel::output() const {
    AuthFormOutput o;
    const Mode m = mode();
    if (m_vm.selectedProfile())
        o.profileName = m_vm.selectedProfile()->name;
    const bool companion = canUseCompanionOTP();
    o.showsUsername = m == Mode::password;
    o.showsPassword = m == Mode::password;
    o.showsRememberUsername = m == Mode::password;
    o.showsPin = m == Mode::otpPin || m == Mode::pin;
    o.showsRememberPin = o.showsPin;
    o.showsOTP = m == Mode::otpPin || m == Mode::otp;
    o.showsTwoFA = o.showsOTP && companion;
    o.showsAutoConnect = o.showsOTP && companion;
    // The spinner and the button split this condition by the fetch state, so they are not shown
    // together.
    const bool fetchable = o.showsOTP && companion && m_vm.selectedTwoFAId().has_value();
    o.showsFetchSpinner = fetchable && m_vm.isFetchingOTP();
    o.showsFetchButton = fetchable && !m_vm.isFetchingOTP();
    o.showsWaiting = m_vm.isFetchingOTP();
    o.submitEnabled = !isSubmitDisabled() && !m_vm.isFetchingOTP();
    return o;
}

QList<std::pair<QString, QString>> AuthFormModel::twoFAChoices() const {
    QList<std::pair<QString, QString>> rows;
    for (const TwoFAEntry &e : m_vm.twoFAEntries())
        rows.append({e.id, twoFADisplayName(e.label, e.issuer)});
    return rows;
}

// An empty field takes the focus even during a fetch. In pin mode with an empty PIN,
// firstEmptyField() finds nothing and the next check stops the submit, so the focus stays put.
std::optional<AuthFormModel::Field> AuthFormModel::submitFromField() {
    if (const std::optional<Field> empty = firstEmptyField())
        return empty;
    if (isSubmitDisabled() || m_vm.isFetchingOTP())
        return std::nullopt;
    // The view model is the context, so the callback does not depend on this form model still
    // existing.
    QCoro::connect(m_vm.submitAuth(), &m_vm, [] {});
    return std::nullopt;
}

// Repeats the checks behind submitEnabled, so a call made while the button is disabled does
// nothing.
void AuthFormModel::submit() {
    if (isSubmitDisabled() || m_vm.isFetchingOTP())
        return;
    QCoro::connect(m_vm.submitAuth(), &m_vm, [] {});
}

// In the floating panel, the false sent here is what makes AuthPanelMgr close the window.
void AuthFormModel::cancel() {
    m_vm.clearAuthFields();
    m_vm.setShowAuthSheet(false);
}

void AuthFormModel::startOTPFetch() { QCoro::connect(m_vm.fetchOTP(), &m_vm, [](bool) {}); }

// The cases cover every Field, so target is set before it is dereferenced.
void AuthFormModel::setText(Field field, const QString &text) {
    QString *target = nullptr;
    switch (field) {
    case Field::username: target = &m_vm.authUsername; break;
    case Field::pin: target = &m_vm.authPin; break;
    case Field::otp: target = &m_vm.authOtp; break;
    case Field::pswd: target = &m_vm.authPswd; break;
    }
    // Ends the loop in which changed() makes a view set its text and the view reports that text
    // back here.
    if (*target == text)
        return;
    *target = text;
    m_vm.notifyAuthFieldsChanged();
}

QString AuthFormModel::text(Field field) const {
    switch (field) {
    case Field::username: return m_vm.authUsername;
    case Field::pin: return m_vm.authPin;
    case Field::otp: return m_vm.authOtp;
    case Field::pswd: return m_vm.authPswd;
    }
    return {};
}

void AuthFormModel::setRememberUsername(bool on) {
    // exchange() stores the new value and returns the old one, so going from false to true
    // notifies and setting true again does not.
    if (std::exchange(m_vm.rememberUsername, on) != on)
        m_vm.notifyAuthFieldsChanged();
}

void AuthFormModel::setRememberPin(bool on) {
    if (std::exchange(m_vm.rememberPin, on) != on)
        m_vm.notifyAuthFieldsChanged();
}

void AuthFormModel::setAutoSubmitOtp(bool on) {
    if (std::exchange(m_vm.autoSubmitOtp, on) != on)
        m_vm.notifyAuthFieldsChanged();
}

// Needs no notification of its own, because selectedTwoFAIdChanged is already forwarded to
// changed().
void AuthFormModel::setSelectedTwoFAId(const std::optional<QString> &id) { m_vm.setSelectedTwoFAId(id); }

} // namespace tovi
