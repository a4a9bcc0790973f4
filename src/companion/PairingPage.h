#pragma once

#include "companion/PairingVM.h"

#include <QSet>
#include <QString>

namespace tovi {

// What the pairing page shows for a state, kept apart from the widgets.
namespace PairingPage {

// Paired as far as the page is concerned: a granted permission to show.
bool isPaired(const QSet<QString> &capabilities);
// A switched-on permission that the pairing does not hold yet.
bool needsAuthorization(bool readsTwoFA, bool syncsAppData, const QSet<QString> &capabilities);
QString headerSubtitle(const PairingStatus &status, bool paired, bool needsAuthorization, bool hasService = true);
QString authorizeTitle(bool readsTwoFA, bool syncsAppData);

enum class Content { form, connecting, qr, success };
Content content(const PairingStatus &status);

enum class LeadingButton { none, resetSecureStorage, disconnect, resetPairingIdentity };
LeadingButton leadingButton(SecretStorageState storage, bool paired);

struct TrailingButton {
    enum class Kind { none, connect, retry };
    Kind kind = Kind::none;
    bool enabled = false;
    bool operator==(const TrailingButton &) const = default;
};
// Without a companion service there is nothing to connect to or retry.
TrailingButton trailingButton(const PairingStatus &status, bool paired, bool needsAuthorization, bool readsTwoFA,
                              bool syncsAppData, bool hasService = true);

// "120s"
QString countdownText(int remainingSec);

} // namespace PairingPage
} // namespace tovi
