#include "companion/QRCodeGenerator.h"

#include "storage/AppLogger.h"

#include <qrencode.h>

#include <memory>

namespace tovi::QRCodeGenerator {

std::optional<QRCode> generate(const QString &text) {
    // toUtf8() would replace an unpaired surrogate; the link must be exact.
    if (!text.isValidUtf16()) {
        AppLogger::error(QStringLiteral("[QRCodeGenerator] Failed to convert string to UTF-8 data"));
        return std::nullopt;
    }
    const QByteArray bytes = text.toUtf8();
    std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!qr || qr->width <= 0) {
        AppLogger::error(QStringLiteral("[QRCodeGenerator] Failed to generate QR code output image"));
        return std::nullopt;
    }
    QRCode code;
    code.width = qr->width;
    const qsizetype n = qsizetype(qr->width) * qr->width;
    code.modules.resize(n);
    // Bit 0 of each libqrencode byte is the module colour; the rest is bookkeeping.
    for (qsizetype i = 0; i < n; ++i)
        code.modules[i] = char(qr->data[i] & 1);
    AppLogger::success(QStringLiteral("[QRCodeGenerator] Generated QR code"));
    return code;
}

} // namespace tovi::QRCodeGenerator
