/*
 * Encodes text as a QR code and paints it, quiet zone included, into a square grayscale image
 * sized in physical pixels.
 */
#include "platform/widgets/QRImage.h"

#include <cmath>
#include <vector>

namespace tovi::QRImage {

QImage render(const QRCode &code, double size, double devicePixelRatio) {
    const int px = int(std::lround(size * devicePixelRatio));
    if (px <= 0 || code.width <= 0)
        return {};
    const int total = code.width + 2 * QRCodeGenerator::quietZone;
    QImage image(px, px, QImage::Format_Grayscale8);
    // Nearest neighbour: every pixel takes the module its centre falls in, so
    // edges stay sharp even when the scale is not a whole number.
    std::vector<int> moduleAt(static_cast<size_t>(px));
    // One table serves both axes because the image is square. With total 29 and px 58, pixel 0
    // gives 0.25, so module 0, and pixel 57 gives 28.75, so module 28. The quiet zone is
    // subtracted after truncation; quiet-zone modules thus come out negative or at least
    // code.width, and are painted white.
    for (int i = 0; i < px; ++i)
        moduleAt[size_t(i)] = int((i + 0.5) * total / px) - QRCodeGenerator::quietZone;
    for (int y = 0; y < px; ++y) {
        uchar *line = image.scanLine(y);
        const int my = moduleAt[size_t(y)];
        for (int x = 0; x < px; ++x) {
            const int mx = moduleAt[size_t(x)];
            const bool inside = mx >= 0 && my >= 0 && mx < code.width && my < code.width;
            line[x] = inside && code.isDark(mx, my) ? 0 : 255;
        }
    }
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

std::optional<QImage> generate(const QString &text, double size, double devicePixelRatio) {
    // Written as a negation so that NaN is rejected too.
    if (!(size > 0))
        return std::nullopt;
    const auto code = QRCodeGenerator::generate(text);
    if (!code)
        return std::nullopt;
    return render(*code, size, devicePixelRatio);
}

} // namespace tovi::QRImage
