#include "Join/ImageDecoder.hpp"

namespace quorvane {

namespace {

class HeaderImage final : public DecodedImage {
  public:
    HeaderImage(int width, int height) : width_(width), height_(height) {}
    int width() const override { return width_; }
    int height() const override { return height_; }

  private:
    int width_;
    int height_;
};

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

}  // namespace

ImageHandle PngHeaderImageDecoder::decode(std::string_view bytes) const {
    static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    // Signature, then the IHDR chunk: length 13, type, width, height.
    if (bytes.size() < 24 || bytes.substr(0, 8) != kSignature || bigEndian32(bytes, 8) != 13 ||
        bytes.substr(12, 4) != "IHDR") {
        return nullptr;
    }
    std::uint32_t width = bigEndian32(bytes, 16);
    std::uint32_t height = bigEndian32(bytes, 20);
    // The format allows sizes up to 2^31 - 1; zero is no image.
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) {
        return nullptr;
    }
    return std::make_shared<HeaderImage>(static_cast<int>(width), static_cast<int>(height));
}

}  // namespace quorvane
