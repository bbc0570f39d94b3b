#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quorvane {

// A decoded image. What it holds depends on the decoder: the application's
// decoder keeps the pixels for its views.
class DecodedImage {
  public:
    virtual ~DecodedImage() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // The memory its pixels take (what a cache of images counts).
    virtual std::size_t byteCount() const = 0;
};

using ImageHandle = std::shared_ptr<const DecodedImage>;

// Turns image bytes into an image, or nothing for bytes that are no image it
// accepts. An image larger than `maxEdge` pixels on a side is scaled down, in
// its proportions, while it is decoded: a site may offer an icon of 1024
// pixels for a square of 16 points, and only the small image is kept. May be
// called from any thread. The application's decoder limits the memory a
// decode may take and accepts the common raster formats only.
class ImageDecoder {
  public:
    virtual ~ImageDecoder() = default;
    virtual ImageHandle decode(std::string_view bytes, int maxEdge) const = 0;
};

// Reads only the header of a PNG: the signature and the size in its IHDR
// chunk, and gives the size the image would be decoded at. It decodes no
// pixels; it lets the data side and its tests work without a GUI library.
class PngHeaderImageDecoder final : public ImageDecoder {
  public:
    ImageHandle decode(std::string_view bytes, int maxEdge) const override;
};

// `width` by `height` brought within `maxEdge` on each side, proportions kept,
// never below one pixel; unchanged when it fits already.
struct ImageSize {
    int width;
    int height;
};
ImageSize fittedImageSize(int width, int height, int maxEdge);

}  // namespace quorvane
