/*
 * Builds and opens the companion service's signed and encrypted envelopes with libsodium. A reply
 * is packed and boxed for the device, joined by raw attachments if there are some, then hashed and
 * signed in its sorted packing and packed again with the seal. openRequest goes through the same
 * layers from the outside in and checks the signature before it decrypts. Both directions depend
 * on packSorted giving the same bytes to signer and checker.
 */
#include "fakes/CompanionServerKeys.h"

#include "base/AppInfo.h"
#include "companion/Msgpck.h"
#include "platform/UserDefaults.h"

#include <sodium.h>

namespace tovi::test {

namespace {
// data() detaches a shared QByteArray, so what libsodium writes through this pointer does not
// reach other copies.
unsigned char *w(QByteArray &b) { return reinterpret_cast<unsigned char *>(b.data()); }
const unsigned char *r(const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); }
} // namespace

QByteArray randomBytes(int n) {
    QByteArray b(n, '\0');
    randombytes_buf(b.data(), size_t(n));
    return b;
}

// The result is 24 bytes of nonce, then 16 of authentication tag, then the ciphertext: 10 bytes of
// plain give 50. Callers split it with left(24) and mid(24). The nonce is fresh on each call
// because repeating one under the same key pair would expose the plaintexts.
QByteArray nonceBox(const QByteArray &plain, const QByteArray &recipientPk, const QByteArray &senderSk) {
    QByteArray nonce = randomBytes(24);
    QByteArray out(plain.size() + 16, '\0');
    crypto_box_easy(w(out), r(plain), quint64(plain.size()), r(nonce), r(recipientPk), r(senderSk));
    return nonce + out;
}

BoxKeyPair::BoxKeyPair() : pk(32, '\0'), sk(32, '\0') {
    // sodium_init() returns 1 when it has already run, so building several key objects is fine; a
    // negative value alone means failure.
    if (sodium_init() < 0)
        abort();
    crypto_box_keypair(w(pk), w(sk));
}

// The buffers need their full size here, since the libsodium calls below write without being told
// a length.
CompanionServerKeys::CompanionServerKeys() : signPk(32, '\0'), signSk(64, '\0'), boxPk(32, '\0'), boxSk(32, '\0') {
    if (sodium_init() < 0)
        abort();
    crypto_sign_keypair(w(signPk), w(signSk));
    crypto_box_keypair(w(boxPk), w(boxSk));
}

// Stores the public halves as Base64 text; the secret halves stay in this object.
void CompanionServerKeys::pinInSettings() const {
    UserDefaults::shared().setValue(AppInfo::settingKey(AppInfo::Service::companionSignKey), QString::fromLatin1(signPk.toBase64()));
    UserDefaults::shared().setValue(AppInfo::settingKey(AppInfo::Service::companionBoxKey), QString::fromLatin1(boxPk.toBase64()));
}

MsgValue::Map CompanionServerKeys::zmpFor(const MsgValue &inner, const QByteArray &devicePk) const {
    const QByteArray packed = *Msgpck::pack(inner);
    const QByteArray boxed = nonceBox(packed, devicePk, boxSk);
    MsgValue::Map zmp;
    zmp.insert(QStringLiteral("n"), boxed.left(24));
    zmp.insert(QStringLiteral("box"), boxed.mid(24));
    return zmp;
}

// What gets signed is the 32-byte SHA-256 digest, not the packed map. crypto_sign puts its 64-byte
// signature in front of the message, hence a seal of 64 + 32 = 96 bytes.
QByteArray CompanionServerKeys::sealOver(const QByteArray &canonical) const {
    QByteArray digest(32, '\0');
    crypto_hash_sha256(w(digest), r(canonical), quint64(canonical.size()));
    QByteArray seal(96, '\0');
    unsigned long long len = 0;
    crypto_sign(w(seal), &len, r(digest), 32, r(signSk));
    return seal;
}

QByteArray CompanionServerKeys::wire(const MsgValue::Map &zmp, const QByteArray &seal) {
    MsgValue::Map top;
    top.insert(QStringLiteral("zmp"), zmp);
    top.insert(QStringLiteral("seal"), seal);
    return *Msgpck::pack(top);
}

QByteArray CompanionServerKeys::sealReply(const MsgValue::Map &header, const MsgValue::Map &body,
                                          const QByteArray &devicePk, const QList<QByteArray> &raw) const {
    MsgValue::Map inner;
    inner.insert(QStringLiteral("header"), header);
    inner.insert(QStringLiteral("body"), body);
    MsgValue::Map zmp = zmpFor(inner, devicePk);
    // Attachments must be in `zmp` before sealOver runs, or the seal would not cover them. They
    // are signed but stay outside the encrypted box.
    if (!raw.isEmpty()) {
        MsgValue::List list;
        for (const QByteArray &b : raw)
            list.append(b);
        zmp.insert(QStringLiteral("raw"), list);
    }
    return wire(zmp, sealOver(*Msgpck::packSorted(zmp)));
}

std::optional<CompanionServerKeys::Opened> CompanionServerKeys::openRequest(const QByteArray &bytes,
                                                                            const QByteArray &deviceSignPk,
                                                                            const QByteArray &deviceBoxPk) const {
    const std::optional<MsgValue> top = Msgpck::unpack(bytes);
    if (!top)
        return std::nullopt;
    const MsgValue *zmpV = top->find(QStringLiteral("zmp"));
    const MsgValue *sealV = top->find(QStringLiteral("seal"));
    // The seal's length is checked here because crypto_sign_open below is told to read 96 bytes.
    if (!zmpV || !zmpV->asMap() || !sealV || !sealV->asBytes() || sealV->asBytes()->size() != 96)
        return std::nullopt;
    // The hash is taken over a sorted repacking of the map, not over the bytes as received, so the
    // order in which the sender wrote the keys does not matter.
    const auto canonical = Msgpck::packSorted(*zmpV->asMap());
    if (!canonical)
        return std::nullopt;
    QByteArray digest(32, '\0');
    crypto_hash_sha256(w(digest), r(*canonical), quint64(canonical->size()));
    QByteArray opened(96, '\0');
    unsigned long long len = 0;
    // A valid signature is not enough: the digest it carries must also match this `zmp`, or a seal
    // taken from another envelope would pass.
    if (crypto_sign_open(w(opened), &len, r(*sealV->asBytes()), 96, r(deviceSignPk)) != 0 || len != 32 ||
        opened.left(32) != digest)
        return std::nullopt;
    const MsgValue *box = zmpV->find(QStringLiteral("box"));
    const MsgValue *n = zmpV->find(QStringLiteral("n"));
    // The tag alone takes 16 bytes, so a shorter box would make the size of `plain` negative.
    if (!box || !box->asBytes() || !n || !n->asBytes() || n->asBytes()->size() != 24 || box->asBytes()->size() < 16)
        return std::nullopt;
    QByteArray plain(box->asBytes()->size() - 16, '\0');
    if (crypto_box_open_easy(w(plain), r(*box->asBytes()), quint64(box->asBytes()->size()), r(*n->asBytes()),
                             r(deviceBoxPk), r(boxSk)) != 0)
        return std::nullopt;
    const auto inner = Msgpck::unpack(plain);
    if (!inner)
        return std::nullopt;
    const MsgValue *header = inner->find(QStringLiteral("header"));
    const MsgValue *body = inner->find(QStringLiteral("body"));
    if (!header || !header->asMap() || !body || !body->asMap())
        return std::nullopt;
    return Opened{*zmpV->asMap(), *header->asMap(), *body->asMap()};
}

} // namespace tovi::test
