#pragma once

#include "companion/MsgValue.h"

#include <QByteArray>
#include <optional>

namespace tovi::test {

// The companion service's side of the envelope: its own signing and box key
// pairs, sealing of replies and frames, and opening of what the app sends.
struct CompanionServerKeys {
    CompanionServerKeys();
    QByteArray signPk, signSk; // Ed25519 (64-byte secret)
    QByteArray boxPk, boxSk;   // X25519

    // Points the app's pinned-key settings at these keys.
    void pinInSettings() const;

    // A sealed reply for the device whose box public key is `devicePk`.
    // `raw` rides in the signed envelope next to the box.
    QByteArray sealReply(const MsgValue::Map &header, const MsgValue::Map &body, const QByteArray &devicePk,
                         const QList<QByteArray> &raw = {}) const;
    // The same from its parts, for replies made wrong on purpose.
    MsgValue::Map zmpFor(const MsgValue &inner, const QByteArray &devicePk) const;
    QByteArray sealOver(const QByteArray &canonical) const;
    static QByteArray wire(const MsgValue::Map &zmp, const QByteArray &seal);

    // An envelope the app sent, checked against the device's signing key and
    // opened with the server's box key.
    struct Opened {
        MsgValue::Map zmp;
        MsgValue::Map header;
        MsgValue::Map body;
    };
    std::optional<Opened> openRequest(const QByteArray &bytes, const QByteArray &deviceSignPk,
                                      const QByteArray &deviceBoxPk) const;
};

// A box key pair, for a vault or a device in tests.
struct BoxKeyPair {
    BoxKeyPair();
    QByteArray pk, sk;
};

QByteArray randomBytes(int n);
// nonce + crypto_box_easy(plain) from `senderSk` to `recipientPk`.
QByteArray nonceBox(const QByteArray &plain, const QByteArray &recipientPk, const QByteArray &senderSk);

} // namespace tovi::test
