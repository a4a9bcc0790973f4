/*
 * Maps pairing state to what the page shows, as functions of their arguments that keep no state.
 * The answers of isPaired and needsAuthorization are meant to be passed on as the paired and
 * needsAuth arguments of the header and button functions. In those, the order of the checks sets
 * the priority: a missing service comes before the status, and damaged storage before the pairing.
 */
#include "companion/PairingPage.h"

#include "companion/QVAPI.h"

#include <QCoreApplication>

namespace tovi::PairingPage {

namespace {
QString tr(const char *text) { return QCoreApplication::translate("PairingV", text); }
} // namespace

bool isPaired(const QSet<QString> &capabilities) {
    return capabilities.contains(QStringLiteral("ap")) || capabilities.contains(QStringLiteral("app_data"));
}

// With both switches on and only "ap" granted, the first half is false and the second true, so
// authorization is needed. A switch that is off asks for nothing.
bool needsAuthorization(bool readsTwoFA, bool syncsAppData, const QSet<QString> &capabilities) {
    return (readsTwoFA && !capabilities.contains(QStringLiteral("ap"))) ||
           (syncsAppData && !capabilities.contains(QStringLiteral("app_data")));
}

QString headerSubtitle(const PairingStatus &status, bool paired, bool needsAuth, bool hasService) {
    if (!hasService)
        return QVAPI::noServiceText();
    switch (status.kind) {
    case PairingStatus::Kind::connecting:
    case PairingStatus::Kind::waitingScan:
        return tr("Scan QR code with Tessaron app");
    case PairingStatus::Kind::idle:
        if (paired && !needsAuth)
            return tr("Connected");
        break;
    case PairingStatus::Kind::success:
    case PairingStatus::Kind::failed:
        break;
    }
    return tr("Choose permissions before generating a QR code");
}

QString authorizeTitle(bool readsTwoFA, bool syncsAppData) {
    if (readsTwoFA && syncsAppData)
        return tr("Authorize 2FA access") + QStringLiteral(" + ") + tr("Authorize encrypted cloud sync");
    if (readsTwoFA)
        return tr("Authorize 2FA access");
    return tr("Authorize encrypted cloud sync");
}

Content content(const PairingStatus &status) {
    switch (status.kind) {
    case PairingStatus::Kind::connecting: return Content::connecting;
    case PairingStatus::Kind::waitingScan: return Content::qr;
    case PairingStatus::Kind::success: return Content::success;
    // A failure goes back to the form, so the switches can be changed before the retry.
    case PairingStatus::Kind::idle:
    case PairingStatus::Kind::failed: break;
    }
    return Content::form;
}

LeadingButton leadingButton(SecretStorageState storage, bool paired) {
    if (storage == SecretStorageState::corrupt)
        return LeadingButton::resetSecureStorage;
    if (paired)
        return LeadingButton::disconnect;
    // Reached only when unpaired: a paired device on transient storage still gets disconnect.
    if (storage == SecretStorageState::transient)
        return LeadingButton::none;
    return LeadingButton::resetPairingIdentity;
}

TrailingButton trailingButton(const PairingStatus &status, bool paired, bool needsAuth, bool readsTwoFA,
                              bool syncsAppData, bool hasService) {
    if (!hasService)
        return {};
    // Retry stays enabled with both switches off; connect needs at least one on.
    if (status.kind == PairingStatus::Kind::failed)
        return {TrailingButton::Kind::retry, true};
    if (paired && !needsAuth)
        return {};
    return {TrailingButton::Kind::connect, readsTwoFA || syncsAppData};
}

QString countdownText(int remainingSec) {
    return QCoreApplication::translate("PairingV", "%1s").arg(remainingSec);
}

} // namespace tovi::PairingPage
