/*
 * Checks QRImage in two ways: one test saves the picture and has the external zbarimg program read
 * the link back, the others look at pixels and sizes directly. Where zbarimg is not installed the
 * scan test skips itself, and the direct checks still run.
 */
#include "platform/widgets/QRImage.h"

#include "support/ToviTest.h"

#include <QProcess>
#include <QStandardPaths>

using namespace tovi;

namespace {

// What zbarimg reads from `image`; empty when it finds no symbol.
QString scan(const QImage &image, const QString &dir) {
    const QString path = dir + "/qr.png";
    EXPECT_TRUE(image.save(path));
    QProcess p;
    p.start("zbarimg", {"--raw", "-q", path});
    EXPECT_TRUE(p.waitForFinished(30000));
    // zbarimg ends its output with a newline; without trimmed() the result could not equal the
    // link.
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

class QRImageTest : public test::ToviTest {};

} // namespace

TEST_F(QRImageTest, PairingLinkAt400IsA400SquareThatScansBackToTheLink) {
    if (QStandardPaths::findExecutable("zbarimg").isEmpty())
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    const QString link = "tessaron://sso?tmp_id=8f14e45fceea167a5a36dedd4bea2543";
    const auto image = QRImage::generate(link, 400);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(400, 400));
    EXPECT_EQ(scan(*image, tempPath()), link);
}

TEST_F(QRImageTest, QuietZoneAndSharpModules) {
    const auto code = QRCodeGenerator::generate("tessaron://sso?tmp_id=1");
    ASSERT_TRUE(code);
    const int total = code->width + 2 * QRCodeGenerator::quietZone;
    // At 10 px per module a four-module margin covers diagonal pixels 0 to 39, so (40, 40) is the
    // first pixel of the symbol.
    const QImage img = QRImage::render(*code, total * 10); // exactly 10 px per module
    // Four modules of white around the symbol.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(qGray(img.pixel(i, i)), 255) << i;
    EXPECT_EQ(qGray(img.pixel(40, 40)), 0); // finder corner
    // Only black and white: nothing blurred by the scaling.
    for (int y = 0; y < img.height(); y += 7)
        for (int x = 0; x < img.width(); x += 3) {
            // Steps of 7 and 3 share no factor with 10, so the samples reach each offset inside a
            // module, edges included, where blur would show as grey.
            const int g = qGray(img.pixel(x, y));
            ASSERT_TRUE(g == 0 || g == 255) << x << "," << y;
        }
}

TEST_F(QRImageTest, HighDensityDisplaysGetMorePixelsForTheSamePoints) {
    const auto image = QRImage::generate("tessaron://sso?tmp_id=1", 400, 2.0);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(800, 800));
    EXPECT_EQ(image->deviceIndependentSize(), QSizeF(400, 400));
    // A size of zero gives no image instead of an empty one.
    EXPECT_EQ(QRImage::generate("x", 0), std::nullopt);
}
