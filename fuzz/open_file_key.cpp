// The file key of cloud sync arrives from the companion in a reply or a push:
// a map whose "data_filekey" (or attachment) is a MessagePack key message.
// The first byte chooses what the rest is: the whole answer as MessagePack,
// or the key message itself, with the pinned vault key as its sender so the
// fuzzer reaches the box and the length checks. A key is only ever accepted
// with 32 bytes of key and a 24-byte data nonce.
#include "CompanionFuzzApp.h"

#include "companion/CryptoMgr.h"
#include "companion/Msgpck.h"
#include "companion/services/ToviCloudState.h"
#include "platform/UserDefaults.h"

#include <cstdlib>

using namespace tovi;

namespace {
struct Env {
    QByteArray vaultPk = QByteArray(32, '\x21');
    Env() {
        fuzz::startCompanionFuzzApp();
        CryptoMgr::shared().veskEncPk = vaultPk;
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Env env;
    if (size < 1)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    MsgValue::Map answer;
    if (data[0] & 1) {
        const std::optional<MsgValue> unpacked = Msgpck::unpack(rest);
        if (!unpacked || !unpacked->asMap())
            return 0;
        answer = *unpacked->asMap();
    } else {
        const std::optional<MsgValue> unpacked = Msgpck::unpack(rest);
        MsgValue::Map message = unpacked && unpacked->asMap() ? *unpacked->asMap() : MsgValue::Map{};
        message.insert(QStringLiteral("apEncPk"), env.vaultPk);
        answer.insert(QStringLiteral("data_filekey"), *Msgpck::pack(message));
    }
    if (const auto key = ToviCloudState::shared().openFileKey(answer)) {
        if (key->key.size() != 32 || key->legacyDataNonce.size() != 24)
            std::abort();
    }
    QCoreApplication::processEvents();
    static_cast<MemorySystemLog &>(SystemLog::shared()).clear();
    return 0;
}
