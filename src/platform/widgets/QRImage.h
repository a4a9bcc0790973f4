#pragma once

#include "companion/QRCodeGenerator.h"

#include <QImage>
#include <optional>

namespace tovi::QRImage {

// `code` with its quiet zone, scaled nearest-neighbour to size x size pixels
// (size in device-independent pixels times `devicePixelRatio`), black on white
// whatever the theme, so scanners read it in dark mode too.
QImage render(const QRCode &code, double size, double devicePixelRatio = 1.0);

// QRCodeGenerator::generate followed by render(); none when the text cannot
// be encoded (already logged) or the size is not positive.
std::optional<QImage> generate(const QString &text, double size, double devicePixelRatio = 1.0);

} // namespace tovi::QRImage
