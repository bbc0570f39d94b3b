#pragma once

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
};

using ImageHandle = std::shared_ptr<const DecodedImage>;

// Turns image bytes into an image, or nothing for bytes that are no image it
// accepts. Called from the main thread and from background work at once, so an
// implementation must be safe to use from any thread. The application's decoder
// limits the memory a decode may take and accepts the common raster formats only.
class ImageDecoder {
  public:
    virtual ~ImageDecoder() = default;
    virtual ImageHandle decode(std::string_view bytes) const = 0;
};

// Reads only the header of a PNG: the signature and the size in its IHDR
// chunk. It decodes no pixels; it lets the data side and its tests work without
// a GUI library.
class PngHeaderImageDecoder final : public ImageDecoder {
  public:
    ImageHandle decode(std::string_view bytes) const override;
};

}  // namespace quorvane
