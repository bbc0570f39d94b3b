#include <gtest/gtest.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>

#include "Popover/Views/QtImageDecoder.hpp"

namespace quorvane {
namespace {

std::string encoded(const QImage& image, const char* format) {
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

    auto png = decoder.decode(encoded(pixel, "PNG"));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width(), 1);
    EXPECT_EQ(png->height(), 1);
    EXPECT_TRUE(decoder.decode(encoded(pixel, "BMP")));

    EXPECT_FALSE(decoder.decode(""));
    EXPECT_FALSE(decoder.decode("<svg xmlns='http://www.w3.org/2000/svg'/>"));
    std::string truncated = encoded(pixel, "PNG");
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(decoder.decode(truncated));

    QImage huge(2048, 8, QImage::Format_ARGB32);
    huge.fill(Qt::blue);
    EXPECT_FALSE(decoder.decode(encoded(huge, "PNG")));
}

}  // namespace
}  // namespace quorvane
