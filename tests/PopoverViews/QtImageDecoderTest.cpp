/*
 * Tests QtImageDecoder on bytes that Qt encodes itself. Small PNG and BMP images decode; empty
 * input, SVG text, a truncated PNG and a 2048×8 image are refused. Larger images come back scaled
 * to fit the requested edge, in the same proportions and with close colours.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>

#include "Popover/Views/QtImageDecoder.hpp"

namespace quorvane {
namespace {

std::string encoded(const QImage& image, const char* format) {
    // Encodes in memory through a QBuffer and returns the raw bytes as a std::string.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}

TEST(QtImageDecoder, DecodesSmallRasterImagesAndRefusesTheRest) {
    QImage pixel(1, 1, QImage::Format_ARGB32);
    pixel.fill(Qt::red);
    QtImageDecoder decoder;

    auto png = decoder.decode(encoded(pixel, "PNG"), 64);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width(), 1);
    EXPECT_EQ(png->height(), 1);
    EXPECT_TRUE(decoder.decode(encoded(pixel, "BMP"), 64));

    EXPECT_FALSE(decoder.decode("", 64));
    EXPECT_FALSE(decoder.decode("<svg xmlns='http://www.w3.org/2000/svg'/>", 64));
    std::string truncated = encoded(pixel, "PNG");
    // Keeping half of a valid PNG must give no image rather than a partial one.
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(decoder.decode(truncated, 64));

    QImage huge(2048, 8, QImage::Format_ARGB32);
    huge.fill(Qt::blue);
    // Refused even though 1024-pixel squares are scaled down, so this refusal is not caused only
    // by the width exceeding the edge.
    EXPECT_FALSE(decoder.decode(encoded(huge, "PNG"), 64));
}

// A site may offer an icon of 1024 pixels for a square of 16 points: only the
// small image is kept, in the icon's proportions, its colours intact.
TEST(QtImageDecoder, LargeImagesAreKeptWithinTheEdge) {
    QtImageDecoder decoder;
    struct Case {
        int width, height, edge, keptWidth, keptHeight;
        const char* format;
    };
    // For example 1024×512 at edge 64 halves both sides to 64×32, while 48×48 at edge 64 is kept
    // at its own size.
    for (const Case& c : {Case{1024, 1024, 64, 64, 64, "PNG"}, Case{1024, 512, 64, 64, 32, "PNG"},
                          Case{1024, 1024, 32, 32, 32, "JPEG"}, Case{48, 48, 64, 48, 48, "PNG"}}) {
        QImage image(c.width, c.height, QImage::Format_ARGB32);
        image.fill(QColor(200, 40, 40));
        ImageHandle decoded = decoder.decode(encoded(image, c.format), c.edge);
        ASSERT_TRUE(decoded) << c.width << "x" << c.height << " " << c.format;
        EXPECT_EQ(decoded->width(), c.keptWidth);
        EXPECT_EQ(decoded->height(), c.keptHeight);
        // The decoder's handle is a QtDecodedImage, so the cast reaches the QImage that was kept.
        const QImage& kept = static_cast<const QtDecodedImage&>(*decoded).image();
        EXPECT_EQ(decoded->byteCount(), static_cast<std::size_t>(kept.sizeInBytes()));
        // The reported byte count is the kept image's, at most 4 bytes per pixel, e.g. 64×32×4 =
        // 8192.
        EXPECT_LE(decoded->byteCount(), std::size_t(c.keptWidth) * std::size_t(c.keptHeight) * 4);
        const QColor centre = kept.pixelColor(kept.width() / 2, kept.height() / 2);
        // A tolerance of 8 allows for JPEG's lossy encoding and for scaling.
        EXPECT_NEAR(centre.red(), 200, 8);
        EXPECT_NEAR(centre.green(), 40, 8);
    }
}

}  // namespace
}  // namespace quorvane
