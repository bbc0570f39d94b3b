/*
 * Reads a PNG's size from its header and returns a pixel-less image sized as a decode would
 * produce it. `decode` checks the signature and the IHDR chunk and reads the big-endian width and
 * height. It fits them within `maxEdge` through `fittedImageSize` and wraps the result in a
 * `HeaderImage`, whose `byteCount` estimates four bytes per pixel.
 */
#include "Join/ImageDecoder.hpp"

#include <algorithm>

namespace quorvane {

namespace {

class HeaderImage final : public DecodedImage {
  public:
    HeaderImage(int width, int height) : width_(width), height_(height) {}
    int width() const override { return width_; }
    int height() const override { return height_; }
    // What the pixels would take as 32-bit colour.
    std::size_t byteCount() const override {
        return static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4;
    }

  private:
    int width_;
    int height_;
};

// Precondition: `at + 4` must not exceed `bytes.size()`, since nothing here checks bounds;
// `decode` ensures this by requiring at least 24 bytes before reading offsets 8, 16 and 20.
std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

}  // namespace

// Example: 1024 by 512 with `maxEdge` 16 gives scale 0.015625, so 16.5 rounds to 16 and 8.5 to 8,
// giving 16 by 8. For 1000 by 1, the short edge rounds to 0 and the clamp raises it to 1.
ImageSize fittedImageSize(int width, int height, int maxEdge) {
    if (maxEdge <= 0 || (width <= maxEdge && height <= maxEdge)) {
        return {width, height};
    }
    const double scale = static_cast<double>(maxEdge) / std::max(width, height);
    auto scaled = [scale, maxEdge](int edge) {
        return std::clamp(static_cast<int>(edge * scale + 0.5), 1, maxEdge);
    };
    return {scaled(width), scaled(height)};
}

ImageHandle PngHeaderImageDecoder::decode(std::string_view bytes, int maxEdge) const {
    static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    // Signature, then the IHDR chunk: length 13, type, width, height.
    if (bytes.size() < 24 || bytes.substr(0, 8) != kSignature || bigEndian32(bytes, 8) != 13 ||
        bytes.substr(12, 4) != "IHDR") {
        // Too short, not a PNG, or a first chunk that is not a 13-byte IHDR.
        return nullptr;
    }
    std::uint32_t width = bigEndian32(bytes, 16);
    std::uint32_t height = bigEndian32(bytes, 20);
    // The format allows sizes up to 2^31 - 1; zero is no image.
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) {
        return nullptr;
    }
    // The range check above keeps both casts to int non-negative and lossless.
    const ImageSize size = fittedImageSize(static_cast<int>(width), static_cast<int>(height), maxEdge);
    return std::make_shared<HeaderImage>(size.width, size.height);
}

}  // namespace quorvane
