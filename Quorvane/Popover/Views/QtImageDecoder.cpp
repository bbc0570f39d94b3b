/*
 * Decodes favicon bytes with Qt's image reader under fixed limits. The bytes are read in place
 * through a buffer, the sniffed format must be on the allow list, images over 1024 px on either
 * side are refused before any pixels are read, and larger images are scaled to fit `maxEdge` as
 * they are read. Every refusal returns a null handle.
 */
#include "Popover/Views/QtImageDecoder.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

namespace quorvane {

ImageHandle QtImageDecoder::decode(std::string_view bytes, int maxEdge) const {
    // fromRawData does not copy, so `bytes` must outlive `reader`, which it does for the length of
    // this call.
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    QImageReader reader(&buffer);
    reader.setAllocationLimit(kAllocationLimitMegabytes);
    const QByteArray format = reader.format().toLower();
    static const QByteArray allowed[] = {"png", "jpeg", "jpg", "gif", "bmp", "ico", "webp"};
    if (std::find(std::begin(allowed), std::end(allowed), format) == std::end(allowed)) {
        return nullptr;
    }
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxDimension || size.height() > kMaxDimension) {
        return nullptr;
    }
    const ImageSize fitted = fittedImageSize(size.width(), size.height(), maxEdge);
    if (fitted.width != size.width() || fitted.height != size.height()) {
        // Only a size that differs is set, so a small image is read at its own size.
        reader.setScaledSize(QSize(fitted.width, fitted.height));
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return nullptr;
    }
    return std::make_shared<QtDecodedImage>(std::move(image));
}

}  // namespace quorvane
