/*
 * Turns the contents of /etc/machine-id into the identifier that platformDeviceId() hands out, by
 * way of validation, an HMAC and UUID shaping. A check that fails yields the text "unknown" rather
 * than an error, so callers get a string either way.
 */
#include "platform/DeviceId.h"

#include <QFile>
#include <QUuid>
#include <cctype>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tovi {

namespace {

// Tovi's application id for app-specific machine ids. Changing it changes
// every installation's device identifier.
constexpr unsigned char kAppId[16] = {0xfe, 0xbe, 0x26, 0x9d, 0x2a, 0xbe, 0x48, 0x04,
                                      0x98, 0x78, 0x96, 0x03, 0x5d, 0xf0, 0x3f, 0x8b};

QString unknown() { return QStringLiteral("unknown"); }

} // namespace

QString deviceIdFromMachineId(const QByteArray &machineIdFile) {
    QByteArray hex = machineIdFile;
    if (hex.endsWith('\n'))
        hex.chop(1);
    if (hex.size() != 32)
        return unknown();
    // fromHex() skips characters that are not hex digits, so a bad one would otherwise shorten the
    // key unnoticed.
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return unknown();
    const QByteArray machineId = QByteArray::fromHex(hex);
    if (machineId.count('\0') == machineId.size())
        return unknown();

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), machineId.constData(), int(machineId.size()), kAppId, sizeof kAppId, digest, &length) ||
        length < 16)
        return unknown();
    // Set the UUID version and variant bits: 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
    digest[6] = (digest[6] & 0x0f) | 0x40;
    digest[8] = (digest[8] & 0x3f) | 0x80;
    const QUuid id = QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char *>(digest), 16));
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString platformDeviceId() {
    static const QString id = [] {
        QFile f(QStringLiteral("/etc/machine-id"));
        if (!f.open(QIODevice::ReadOnly))
            return unknown();
        // 64 bytes exceed the 33 of a valid file, so an overlong one still fails the length check.
        return deviceIdFromMachineId(f.read(64));
    }();
    return id;
}

} // namespace tovi
