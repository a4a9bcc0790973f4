#pragma once

#include "companion/MsgValue.h"

namespace tovi {

// The permissions chosen on the pairing sheet. The handshake asks for them and
// the companion's answer must grant exactly them (QVAppAuthResult::parse).
struct QVPairingSelection {
    bool readsTwoFA = false;   // the vault's two-factor entries (one-time codes)
    bool syncsAppData = false; // the encrypted app-data file of cloud sync
    bool operator==(const QVPairingSelection &) const = default;
};

// The name the vault device shows for this computer: trimmed, cut to at most
// 255 UTF-8 bytes between user-perceived characters, "Tovi" when nothing is left.
QString pairingDeviceName(const QString &name);

// The unsealed handshake body. A permission not chosen is left out, never
// sent as false.
MsgValue::Map appAuthRequestBody(const QVPairingSelection &selection, const QByteArray &signPk,
                                 const QByteArray &encPk, const QString &name);

} // namespace tovi
