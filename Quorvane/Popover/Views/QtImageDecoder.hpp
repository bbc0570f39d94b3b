#pragma once

#include <QImage>

#include "Join/ImageDecoder.hpp"

namespace quorvane {

class QtDecodedImage final : public DecodedImage {
  public:
    explicit QtDecodedImage(QImage image) : image_(std::move(image)) {}
    int width() const override { return image_.width(); }
    int height() const override { return image_.height(); }
    std::size_t byteCount() const override { return static_cast<std::size_t>(image_.sizeInBytes()); }
    const QImage& image() const { return image_; }

  private:
    QImage image_;
};

// Favicons come from web pages through the scripts: only common raster formats
// are decoded, and no decode may take more than a small amount of memory. A
// larger image is scaled down within `maxEdge` as it is read, so its full
// size lives only for the decode (and not even then where the format can
// decode at a smaller size).
class QtImageDecoder final : public ImageDecoder {
  public:
    static constexpr int kAllocationLimitMegabytes = 16;
    static constexpr int kMaxDimension = 1024;

    ImageHandle decode(std::string_view bytes, int maxEdge) const override;
};

}  // namespace quorvane
