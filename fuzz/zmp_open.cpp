// Every reply and frame of the companion service passes ZMP::open before
// anything trusts it. Outside bytes must never crash it, and an opened reply
// must really be a map-valued header and body. The first byte chooses what
// the rest is: a whole reply as received, or the plaintext inside a box that
// this harness seals correctly, so the fuzzer also reaches the reader of the
// decrypted message.
#include "CompanionFuzzApp.h"

#include "base/AppInfo.h"
#include "companion/CryptoMgr.h"
#include "companion/Msgpck.h"
#include "companion/ZMP.h"
#include "platform/UserDefaults.h"

#include <cstdlib>
#include <sodium.h>

using namespace tovi;

namespace {

unsigned char *w(QByteArray &b) { return reinterpret_cast<unsigned char *>(b.data()); }
const unsigned char *r(const QByteArray &b) { return reinterpret_cast<const unsigned char *>(b.constData()); }

struct Server {
    QByteArray signPk{32, '\0'}, signSk{64, '\0'}, boxPk{32, '\0'}, boxSk{32, '\0'}, devicePk;
    Server() {
        fuzz::startCompanionFuzzApp();
        if (sodium_init() < 0)
            std::abort();
        crypto_sign_keypair(w(signPk), w(signSk));
        crypto_box_keypair(w(boxPk), w(boxSk));
        UserDefaults::shared().setValue(AppInfo::settingKey(AppInfo::Service::companionSignKey), QString::fromLatin1(signPk.toBase64()));
        UserDefaults::shared().setValue(AppInfo::settingKey(AppInfo::Service::companionBoxKey), QString::fromLatin1(boxPk.toBase64()));
        devicePk = CryptoMgr::shared().encPk().value_or(QByteArray());
        if (devicePk.size() != 32)
            std::abort();
    }
    QByteArray sealed(const QByteArray &plain) const {
        QByteArray nonce(24, '\0');
        randombytes_buf(nonce.data(), 24);
        QByteArray box(plain.size() + 16, '\0');
        if (crypto_box_easy(w(box), r(plain), quint64(plain.size()), r(nonce), r(devicePk), r(boxSk)) != 0)
            std::abort();
        MsgValue::Map zmp;
        zmp.insert(QStringLiteral("box"), box);
        zmp.insert(QStringLiteral("n"), nonce);
        QByteArray digest(32, '\0');
        const QByteArray canonical = *Msgpck::packSorted(zmp);
        crypto_hash_sha256(w(digest), r(canonical), quint64(canonical.size()));
        QByteArray seal(96, '\0');
        if (crypto_sign(w(seal), nullptr, r(digest), 32, r(signSk)) != 0)
            std::abort();
        MsgValue::Map top;
        top.insert(QStringLiteral("zmp"), zmp);
        top.insert(QStringLiteral("seal"), seal);
        return *Msgpck::pack(top);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Server server;
    if (size < 1)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QByteArray reply = (data[0] & 1) ? server.sealed(rest) : rest;
    const ZMP::Opened opened = ZMP::open(reply, (data[0] & 2) != 0);
    if (const auto *msg = std::get_if<ZMP::Msg>(&opened)) {
        // Accepted means sealed by the server and readable as header and body.
        if (!(data[0] & 1))
            std::abort();
        (void)msg;
    }
    // Log lines reach the in-memory log through the event loop.
    QCoreApplication::processEvents();
    // Kept lines would look like a leak to every run's leak check.
    static_cast<MemorySystemLog &>(SystemLog::shared()).clear();
    return 0;
}
