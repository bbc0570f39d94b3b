#include "Platform/BinaryPropertyList.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/Text.hpp"
#include "Platform/UnicodeTranscoding.hpp"

namespace quorvane {

namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

enum Marker : unsigned char {
    kFalse = 0x08,
    kTrue = 0x09,
    kIntegerKind = 0x1,
    kRealKind = 0x2,
    kDate = 0x33,
    kDataKind = 0x4,
    kAsciiKind = 0x5,
    kUtf16Kind = 0x6,
    kUidKind = 0x8,
    kArrayKind = 0xA,
    kDictionaryKind = 0xD,
};

std::uint64_t readBigEndian(const unsigned char* p, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

[[noreturn]] void fail(const char* detail) { throw PropertyListError(detail); }

class Reader {
public:
    explicit Reader(std::string_view bytes)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

    PlistValue run() {
        if (!BinaryPropertyList::hasBinaryHeader(std::string_view(reinterpret_cast<const char*>(data_), size_))) {
            fail("not a binary property list");
        }
        if (size_ < kHeaderSize + 1 + kTrailerSize) {
            fail("binary property list truncated");
        }
        const unsigned char* trailer = data_ + size_ - kTrailerSize;
        offsetWidth_ = trailer[6];
        referenceWidth_ = trailer[7];
        objectCount_ = readBigEndian(trailer + 8, 8);
        const std::uint64_t top = readBigEndian(trailer + 16, 8);
        tableOffset_ = readBigEndian(trailer + 24, 8);
        const std::uint64_t tableLimit = size_ - kTrailerSize;
        if (offsetWidth_ < 1 || offsetWidth_ > 8 || referenceWidth_ < 1 || referenceWidth_ > 8) {
            fail("invalid offset or reference size");
        }
        if (tableOffset_ <= kHeaderSize || tableOffset_ > tableLimit) {
            fail("offset table outside the file");
        }
        if (objectCount_ == 0 || objectCount_ > (tableLimit - tableOffset_) / offsetWidth_) {
            fail("object count does not fit the offset table");
        }
        if (top >= objectCount_) {
            fail("top object out of range");
        }
        // Both tables are bounded by the offset table checked above, so their
        // size is justified by the file's.
        onPath_.assign(objectCount_, false);
        sharedBytes_.resize(objectCount_);
        // A file that shares nothing yields at most one value per reference,
        // and every reference takes at least one byte.
        budget_ = size_;
        return readObject(top, 0);
    }

private:
    std::uint64_t objectOffset(std::uint64_t reference) const {
        if (reference >= objectCount_) {
            fail("object reference out of range");
        }
        std::uint64_t offset = readBigEndian(data_ + tableOffset_ + reference * offsetWidth_, offsetWidth_);
        if (offset < kHeaderSize || offset >= tableOffset_) {
            fail("object offset out of range");
        }
        return offset;
    }

    // The bytes [position, position + length) must lie before the offset table.
    void require(std::uint64_t position, std::uint64_t length) const {
        if (position > tableOffset_ || length > tableOffset_ - position) {
            fail("object extends beyond its region");
        }
    }

    std::uint64_t readCount(unsigned char low, std::uint64_t& position) const {
        if (low != 0xF) {
            return low;
        }
        require(position, 1);
        unsigned char marker = data_[position];
        if ((marker >> 4) != kIntegerKind || (marker & 0xF) > 3) {
            fail("invalid count");
        }
        std::size_t width = std::size_t{1} << (marker & 0xF);
        require(position + 1, width);
        std::uint64_t count = readBigEndian(data_ + position + 1, width);
        position += 1 + width;
        return count;
    }

    void spend() {
        if (produced_++ >= budget_) {
            fail("object graph larger than the file allows");
        }
    }

    std::uint64_t referenceAt(std::uint64_t position) const {
        return readBigEndian(data_ + position, referenceWidth_);
    }

    // Texts and data are decoded once per object and shared by every reference.
    PlistBytes bytesObject(std::uint64_t reference, unsigned char marker, std::uint64_t position) {
        if (!sharedBytes_[reference].empty()) {
            return sharedBytes_[reference];
        }
        const unsigned char kind = marker >> 4;
        std::uint64_t count = readCount(marker & 0xF, position);
        const char* start = reinterpret_cast<const char*>(data_ + position);
        PlistBytes bytes;
        if (kind == kUtf16Kind) {
            if (count > (tableOffset_ - position) / 2) {
                fail("text extends beyond its region");
            }
            std::string text;
            if (!appendUtf16BigEndianAsUtf8(data_ + position, count, text)) {
                fail("text holds an unpaired surrogate");
            }
            bytes = pool_.make(text);
        } else {
            require(position, count);
            std::string_view view(start, count);
            if (kind == kAsciiKind && !isAscii(view)) {
                fail("ASCII text holds a non-ASCII byte");
            }
            bytes = pool_.make(view);
        }
        sharedBytes_[reference] = bytes;
        return bytes;
    }

    PlistBytes readKey(std::uint64_t reference) {
        spend();
        std::uint64_t offset = objectOffset(reference);
        unsigned char marker = data_[offset];
        if ((marker >> 4) != kAsciiKind && (marker >> 4) != kUtf16Kind) {
            fail("dictionary key is not a text");
        }
        return bytesObject(reference, marker, offset + 1);
    }

    PlistValue readInteger(unsigned char low, std::uint64_t position) const {
        if (low > 4) {
            fail("invalid integer size");
        }
        std::size_t width = std::size_t{1} << low;
        require(position, width);
        if (width < 8) {
            return PlistValue::fromUnsigned(readBigEndian(data_ + position, width));
        }
        if (width == 8) {
            return PlistValue::fromInteger(static_cast<std::int64_t>(readBigEndian(data_ + position, 8)));
        }
        // 128-bit integers are read where they fit in 64 bits, signed or unsigned.
        std::uint64_t high = readBigEndian(data_ + position, 8);
        std::uint64_t lowBits = readBigEndian(data_ + position + 8, 8);
        if (high == 0) {
            return PlistValue::fromUnsigned(lowBits);
        }
        if (high == UINT64_MAX && (lowBits >> 63) == 1) {
            return PlistValue::fromInteger(static_cast<std::int64_t>(lowBits));
        }
        fail("integer does not fit in 64 bits");
    }

    PlistValue readObject(std::uint64_t reference, std::size_t depth) {
        spend();
        const std::uint64_t offset = objectOffset(reference);
        const unsigned char marker = data_[offset];
        const unsigned char low = marker & 0xF;
        std::uint64_t position = offset + 1;
        switch (marker >> 4) {
            case 0x0:
                if (marker == kFalse || marker == kTrue) {
                    return PlistValue::fromBool(marker == kTrue);
                }
                fail("unsupported object type");
            case kIntegerKind:
                return readInteger(low, position);
            case kRealKind:
                if (low == 2) {
                    require(position, 4);
                    auto bits = static_cast<std::uint32_t>(readBigEndian(data_ + position, 4));
                    return PlistValue::fromReal(std::bit_cast<float>(bits));
                }
                if (low == 3) {
                    require(position, 8);
                    return PlistValue::fromReal(std::bit_cast<double>(readBigEndian(data_ + position, 8)));
                }
                fail("invalid real size");
            case kDate >> 4:
                if (marker != kDate) {
                    fail("invalid date");
                }
                require(position, 8);
                return PlistValue::fromDate(std::bit_cast<double>(readBigEndian(data_ + position, 8)));
            case kDataKind:
                return PlistValue::fromData(bytesObject(reference, marker, position));
            case kAsciiKind:
            case kUtf16Kind:
                return PlistValue::fromString(bytesObject(reference, marker, position));
            case kUidKind: {
                std::size_t width = std::size_t{low} + 1;
                if (width > 8) {
                    fail("invalid UID size");
                }
                require(position, width);
                return PlistValue::fromUid(readBigEndian(data_ + position, width));
            }
            case kArrayKind:
            case kDictionaryKind:
                return readContainer(reference, marker, position, depth);
            default:
                fail("unsupported object type");
        }
    }

    PlistValue readContainer(std::uint64_t reference, unsigned char marker, std::uint64_t position,
                             std::size_t depth) {
        const bool isDictionary = (marker >> 4) == kDictionaryKind;
        const std::uint64_t count = readCount(marker & 0xF, position);
        const std::uint64_t perItem = referenceWidth_ * (isDictionary ? 2u : 1u);
        if (position > tableOffset_ || count > (tableOffset_ - position) / perItem) {
            fail("container extends beyond its region");
        }
        if (depth >= BinaryPropertyList::kMaxDepth) {
            fail("nested too deeply");
        }
        if (onPath_[reference]) {
            fail("container contains itself");
        }
        onPath_[reference] = true;
        PlistValue result;
        if (isDictionary) {
            PlistDictionary dictionary;
            dictionary.reserve(count);
            const std::uint64_t valuesStart = position + count * referenceWidth_;
            for (std::uint64_t i = 0; i < count; ++i) {
                PlistBytes key = readKey(referenceAt(position + i * referenceWidth_));
                PlistValue value = readObject(referenceAt(valuesStart + i * referenceWidth_), depth + 1);
                if (!dictionary.insert(std::move(key), std::move(value))) {
                    fail("dictionary holds a key twice");
                }
            }
            result = PlistValue(std::move(dictionary));
        } else {
            PlistArray array;
            array.reserve(count);
            for (std::uint64_t i = 0; i < count; ++i) {
                array.push_back(readObject(referenceAt(position + i * referenceWidth_), depth + 1));
            }
            result = PlistValue(std::move(array));
        }
        onPath_[reference] = false;
        return result;
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t offsetWidth_ = 0;
    std::size_t referenceWidth_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t tableOffset_ = 0;
    std::uint64_t budget_ = 0;
    std::uint64_t produced_ = 0;
    std::vector<bool> onPath_;
    std::vector<PlistBytes> sharedBytes_;
    PlistBytes::Pool pool_;
};

// ---------------------------------------------------------------------------

// The fewest of 1, 2, 4 or 8 bytes that hold `value`.
std::size_t widthFor(std::uint64_t value) {
    if (value <= 0xFF) {
        return 1;
    }
    if (value <= 0xFFFF) {
        return 2;
    }
    if (value <= 0xFFFFFFFF) {
        return 4;
    }
    return 8;
}

void appendBigEndian(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

class Writer {
public:
    std::string run(const PlistValue& root) {
        slots_.assign(1024, 0);
        flatten(root, 0);
        return serialise();
    }

private:
    // What makes two objects the same for sharing. Keys and string values share.
    enum class Kind : std::uint8_t { Text, Data, Signed, LargeUnsigned, Real, Date, Boolean, Uid, Container };

    struct Object {
        Kind kind;
        std::string_view bytes;
        std::uint64_t bits = 0;
        const PlistValue* container = nullptr;
        std::uint64_t firstChild = 0;
    };

    static std::uint64_t hashOf(const Object& object) {
        std::uint64_t h = object.kind == Kind::Text || object.kind == Kind::Data
                              ? plistKeyHash(object.bytes)
                              : plistKeyHash(std::string_view(reinterpret_cast<const char*>(&object.bits), 8));
        return h ^ (static_cast<std::uint64_t>(object.kind) * 0x9E3779B97F4A7C15ULL);
    }

    static bool same(const Object& a, const Object& b) {
        return a.kind == b.kind && a.bits == b.bits && a.bytes == b.bytes;
    }

    // Gives a scalar the index of an equal one already placed, or places it.
    std::uint64_t place(const Object& object) {
        std::size_t mask = slots_.size() - 1;
        std::size_t slot = hashOf(object) & mask;
        while (slots_[slot] != 0) {
            const Object& existing = objects_[slots_[slot] - 1];
            if (same(existing, object)) {
                return slots_[slot] - 1;
            }
            slot = (slot + 1) & mask;
        }
        objects_.push_back(object);
        slots_[slot] = objects_.size();
        if (++sharedCount_ * 2 > slots_.size()) {
            grow();
        }
        return objects_.size() - 1;
    }

    void grow() {
        std::vector<std::uint64_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        std::size_t mask = slots_.size() - 1;
        for (std::uint64_t entry : old) {
            if (entry == 0) {
                continue;
            }
            std::size_t slot = hashOf(objects_[entry - 1]) & mask;
            while (slots_[slot] != 0) {
                slot = (slot + 1) & mask;
            }
            slots_[slot] = entry;
        }
    }

    std::uint64_t placeText(std::string_view text) { return place(Object{Kind::Text, text}); }

    std::uint64_t flatten(const PlistValue& value, std::size_t depth) {
        switch (value.type()) {
            case PlistType::String:
                return placeText(*value.string());
            case PlistType::Data:
                return place(Object{Kind::Data, *value.data()});
            case PlistType::Integer:
                if (value.isLargeUnsigned()) {
                    return place(Object{Kind::LargeUnsigned, {}, *value.unsignedInteger()});
                }
                return place(Object{Kind::Signed, {}, static_cast<std::uint64_t>(*value.integer())});
            case PlistType::Real:
                return place(Object{Kind::Real, {}, std::bit_cast<std::uint64_t>(*value.real())});
            case PlistType::Date:
                return place(Object{Kind::Date, {}, std::bit_cast<std::uint64_t>(*value.date())});
            case PlistType::Boolean:
                return place(Object{Kind::Boolean, {}, *value.boolean() ? 1u : 0u});
            case PlistType::Uid:
                return place(Object{Kind::Uid, {}, *value.uid()});
            case PlistType::Array:
            case PlistType::Dictionary:
                break;
        }
        if (depth >= BinaryPropertyList::kMaxDepth) {
            throw PropertyListError("nested too deeply");
        }
        // Containers are never shared; their references are kept in one list.
        const std::uint64_t index = objects_.size();
        const std::uint64_t first = children_.size();
        objects_.push_back(Object{Kind::Container, {}, 0, &value, first});
        if (const PlistArray* array = value.array()) {
            children_.resize(first + array->size());
            for (std::size_t i = 0; i < array->size(); ++i) {
                children_[first + i] = flatten((*array)[i], depth + 1);
            }
        } else {
            const PlistDictionary& dictionary = *value.dictionary();
            const std::size_t count = dictionary.size();
            children_.resize(first + 2 * count);
            for (std::size_t i = 0; i < count; ++i) {
                children_[first + i] = placeText(dictionary.entries()[i].key.view());
            }
            for (std::size_t i = 0; i < count; ++i) {
                children_[first + count + i] = flatten(dictionary.entries()[i].value, depth + 1);
            }
        }
        return index;
    }

    void appendMarker(unsigned char kind, std::uint64_t count) {
        if (count < 15) {
            out_ += static_cast<char>((kind << 4) | count);
            return;
        }
        out_ += static_cast<char>((kind << 4) | 0xF);
        appendUnsigned(count);
    }

    void appendUnsigned(std::uint64_t value) {
        std::size_t width = widthFor(value);
        out_ += static_cast<char>((kIntegerKind << 4) | std::countr_zero(width));
        appendBigEndian(out_, value, width);
    }

    void appendText(std::string_view text) {
        if (isAscii(text)) {
            appendMarker(kAsciiKind, text.size());
            out_.append(text);
            return;
        }
        scratch_.clear();
        std::size_t units = appendUtf8AsUtf16BigEndian(text, scratch_);
        if (units == 0) {
            throw PropertyListError("text is not UTF-8");
        }
        appendMarker(kUtf16Kind, units);
        out_.append(scratch_);
    }

    void appendObject(const Object& object) {
        switch (object.kind) {
            case Kind::Text:
                appendText(object.bytes);
                break;
            case Kind::Data:
                appendMarker(kDataKind, object.bytes.size());
                out_.append(object.bytes);
                break;
            case Kind::Signed:
                if (static_cast<std::int64_t>(object.bits) < 0) {
                    out_ += static_cast<char>((kIntegerKind << 4) | 3);
                    appendBigEndian(out_, object.bits, 8);
                } else {
                    appendUnsigned(object.bits);
                }
                break;
            case Kind::LargeUnsigned:
                out_ += static_cast<char>((kIntegerKind << 4) | 4);
                appendBigEndian(out_, 0, 8);
                appendBigEndian(out_, object.bits, 8);
                break;
            case Kind::Real:
                out_ += static_cast<char>((kRealKind << 4) | 3);
                appendBigEndian(out_, object.bits, 8);
                break;
            case Kind::Date:
                out_ += static_cast<char>(kDate);
                appendBigEndian(out_, object.bits, 8);
                break;
            case Kind::Boolean:
                out_ += static_cast<char>(object.bits != 0 ? kTrue : kFalse);
                break;
            case Kind::Uid: {
                std::size_t width = widthFor(object.bits);
                out_ += static_cast<char>((kUidKind << 4) | (width - 1));
                appendBigEndian(out_, object.bits, width);
                break;
            }
            case Kind::Container: {
                const PlistArray* array = object.container->array();
                std::uint64_t count = array != nullptr ? array->size() : object.container->dictionary()->size();
                appendMarker(array != nullptr ? kArrayKind : kDictionaryKind, count);
                std::uint64_t references = array != nullptr ? count : 2 * count;
                for (std::uint64_t i = 0; i < references; ++i) {
                    appendBigEndian(out_, children_[object.firstChild + i], referenceWidth_);
                }
                break;
            }
        }
    }

    std::string serialise() {
        referenceWidth_ = widthFor(objects_.size() - 1);
        out_.append(BinaryPropertyList::kMagic);
        std::vector<std::uint64_t> offsets;
        offsets.reserve(objects_.size());
        for (const Object& object : objects_) {
            offsets.push_back(out_.size());
            appendObject(object);
        }
        const std::uint64_t tableOffset = out_.size();
        const std::size_t offsetWidth = widthFor(offsets.back());
        for (std::uint64_t offset : offsets) {
            appendBigEndian(out_, offset, offsetWidth);
        }
        out_.append(6, '\0');
        out_ += static_cast<char>(offsetWidth);
        out_ += static_cast<char>(referenceWidth_);
        appendBigEndian(out_, objects_.size(), 8);
        appendBigEndian(out_, 0, 8);
        appendBigEndian(out_, tableOffset, 8);
        return std::move(out_);
    }

    std::vector<Object> objects_;
    std::vector<std::uint64_t> children_;
    std::vector<std::uint64_t> slots_;
    std::size_t sharedCount_ = 0;
    std::size_t referenceWidth_ = 1;
    std::string out_;
    std::string scratch_;
};

}  // namespace

PlistValue BinaryPropertyList::read(std::string_view bytes) { return Reader(bytes).run(); }

std::string BinaryPropertyList::write(const PlistValue& root) { return Writer().run(root); }

}  // namespace quorvane
