#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace tovi {

// A QR symbol as its square grid of modules, without the quiet zone.
struct QRCode {
    int width = 0;      // modules per side
    QByteArray modules; // width * width bytes, row by row; non-zero = dark

    bool isDark(int x, int y) const { return modules.at(qsizetype(y) * width + x) != 0; }
};

namespace QRCodeGenerator {

// Modules of white space that scanners need around the symbol.
constexpr int quietZone = 4;

// Encodes `text` as its UTF-8 bytes at error-correction level M. None, with
// an error line, when the text has no exact UTF-8 form or does not fit a symbol.
std::optional<QRCode> generate(const QString &text);

} // namespace QRCodeGenerator
} // namespace tovi
