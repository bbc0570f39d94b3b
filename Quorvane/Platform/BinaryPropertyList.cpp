#include "Platform/BinaryPropertyList.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/PlistArena.hpp"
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
    // Offsets and references take these widths: read them whole.
    switch (width) {
        case 1:
            return p[0];
        case 2:
            return (std::uint64_t{p[0]} << 8) | p[1];
        case 4: {
            std::uint32_t value;
            std::memcpy(&value, p, 4);
            return __builtin_bswap32(value);
        }
        case 8: {
            std::uint64_t value;
            std::memcpy(&value, p, 8);
            return __builtin_bswap64(value);
        }
        default: {
            std::uint64_t value = 0;
            for (std::size_t i = 0; i < width; ++i) {
                value = (value << 8) | p[i];
            }
            return value;
        }
    }
}

[[noreturn]] void fail(const char* detail) {
    throw PropertyListError(detail);
}

// The trailer is the file's last bytes: one that does not hold together is
// most likely the middle of a file whose end is missing.
[[noreturn]] void failAtTheEnd(const char* detail) {
    throw PropertyListError(detail, true);
}

class Reader {
  public:
    static constexpr std::uintptr_t kDecodedData = 1;

    explicit Reader(std::string_view bytes)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

    PlistValue run() {
        if (!BinaryPropertyList::hasBinaryHeader(
                std::string_view(reinterpret_cast<const char*>(data_), size_))) {
            fail("not a binary property list");
        }
        if (size_ < kHeaderSize + 1 + kTrailerSize) {
            failAtTheEnd("binary property list truncated");
        }
        const unsigned char* trailer = data_ + size_ - kTrailerSize;
        offsetWidth_ = trailer[6];
        referenceWidth_ = trailer[7];
        objectCount_ = readBigEndian(trailer + 8, 8);
        const std::uint64_t top = readBigEndian(trailer + 16, 8);
        tableOffset_ = readBigEndian(trailer + 24, 8);
        const std::uint64_t tableLimit = size_ - kTrailerSize;
        if (offsetWidth_ < 1 || offsetWidth_ > 8 || referenceWidth_ < 1 || referenceWidth_ > 8) {
            failAtTheEnd("invalid offset or reference size");
        }
        if (tableOffset_ <= kHeaderSize || tableOffset_ > tableLimit) {
            failAtTheEnd("offset table outside the file");
        }
        if (objectCount_ == 0 || objectCount_ > (tableLimit - tableOffset_) / offsetWidth_) {
            failAtTheEnd("object count does not fit the offset table");
        }
        if (top >= objectCount_) {
            failAtTheEnd("top object out of range");
        }
        // Both tables are bounded by the offset table checked above, so their
        // size is justified by the file's.
        onPath_.assign(objectCount_, false);
        sharedTexts_.assign(objectCount_, 0);
        // A file that shares nothing yields at most one value per reference,
        // and every reference takes at least one byte.
        budget_ = size_;
        return readObject(top, 0, Hold::Counted);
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
    PlistArena::Text bytesObject(std::uint64_t reference, unsigned char marker, std::uint64_t position) {
        const unsigned char kind = marker >> 4;
        std::uint64_t count = readCount(marker & 0xF, position);
        const char* start = reinterpret_cast<const char*>(data_ + position);
        PlistArena::Text text;
        if (kind == kUtf16Kind) {
            if (count > (tableOffset_ - position) / 2) {
                fail("text extends beyond its region");
            }
            scratch_.clear();
            if (!appendUtf16BigEndianAsUtf8(data_ + position, count, scratch_)) {
                fail("text holds an unpaired surrogate");
            }
            text = arena_.copy(scratch_);
        } else {
            require(position, count);
            std::string_view view(start, count);
            if (kind == kAsciiKind && !isAscii(view)) {
                fail("ASCII text holds a non-ASCII byte");
            }
            text = arena_.copy(view);
        }
        sharedTexts_[reference] =
            reinterpret_cast<std::uintptr_t>(text) | (kind == kDataKind ? kDecodedData : 0);
        return text;
    }

    // A text or data object decoded before has passed every check: it is
    // taken as it was, without looking at the file again.
    std::uintptr_t decoded(std::uint64_t reference) const {
        return reference < objectCount_ ? sharedTexts_[reference] : 0;
    }

    static PlistArena::Text decodedText(std::uintptr_t decoded) {
        return reinterpret_cast<PlistArena::Text>(decoded & ~kDecodedData);
    }

    PlistArena::Text readKey(std::uint64_t reference) {
        spend();
        if (std::uintptr_t known = decoded(reference); known != 0 && !(known & kDecodedData)) {
            return decodedText(known);
        }
        std::uint64_t offset = objectOffset(reference);
        unsigned char marker = data_[offset];
        if ((marker >> 4) != kAsciiKind && (marker >> 4) != kUtf16Kind) {
            fail("dictionary key is not a text");
        }
        return bytesObject(reference, marker, offset + 1);
    }

    // Texts in a dictionary are borrowed from the arena under the dictionary's
    // reference; anywhere else they count on their own.
    enum class Hold { Borrowed, Counted };

    PlistValue bytesValue(PlistType type, PlistArena::Text text, Hold hold) {
        return arena_.bytesValue(type, text, hold == Hold::Borrowed);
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

    PlistValue readObject(std::uint64_t reference, std::size_t depth, Hold hold) {
        spend();
        if (std::uintptr_t known = decoded(reference); known != 0) {
            return bytesValue(known & kDecodedData ? PlistType::Data : PlistType::String, decodedText(known),
                              hold);
        }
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
                return bytesValue(PlistType::Data, bytesObject(reference, marker, position), hold);
            case kAsciiKind:
            case kUtf16Kind:
                return bytesValue(PlistType::String, bytesObject(reference, marker, position), hold);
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
                return readContainer(reference, marker, position, depth, hold);
            default:
                fail("unsupported object type");
        }
    }

    // The children of a container lie elsewhere in the file: ask for all of
    // them at once rather than wait for each in turn.
    void prefetchChildren(std::uint64_t position, std::uint64_t references) const {
        constexpr std::uint64_t kAhead = 32;
        references = std::min(references, kAhead);
        for (std::uint64_t i = 0; i < references; ++i) {
            const std::uint64_t reference = referenceAt(position + i * referenceWidth_);
            if (reference < objectCount_) {
                __builtin_prefetch(data_ + tableOffset_ + reference * offsetWidth_);
                __builtin_prefetch(&sharedTexts_[reference]);
            }
        }
        for (std::uint64_t i = 0; i < references; ++i) {
            const std::uint64_t reference = referenceAt(position + i * referenceWidth_);
            if (reference < objectCount_ && sharedTexts_[reference] == 0) {
                const std::uint64_t offset =
                    readBigEndian(data_ + tableOffset_ + reference * offsetWidth_, offsetWidth_);
                if (offset < tableOffset_) {
                    __builtin_prefetch(data_ + offset);
                }
            }
        }
    }

    PlistValue readContainer(std::uint64_t reference, unsigned char marker, std::uint64_t position,
                             std::size_t depth, Hold hold) {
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
        prefetchChildren(position, isDictionary ? 2 * count : count);
        // Built in place: a move would make a borrowed dictionary count.
        PlistValue result =
            isDictionary ? readDictionary(position, count, depth, hold) : readArray(position, count, depth);
        onPath_[reference] = false;
        return result;
    }

    // A dictionary's keys, texts and dictionaries are held under its reference.
    PlistValue readDictionary(std::uint64_t position, std::uint64_t count, std::size_t depth, Hold hold) {
        PlistValue result = arena_.dictionary(count, hold == Hold::Counted);
        PlistDictionary& dictionary = *result.dictionary();
        const std::uint64_t valuesStart = position + count * referenceWidth_;
        for (std::uint64_t i = 0; i < count; ++i) {
            PlistArena::Text key = readKey(referenceAt(position + i * referenceWidth_));
            PlistValue value =
                readObject(referenceAt(valuesStart + i * referenceWidth_), depth + 1, Hold::Borrowed);
            if (!PlistArena::append(dictionary, key, std::move(value))) {
                fail("dictionary holds a key twice");
            }
        }
        return result;
    }

    // Arrays are plain vectors that may be moved anywhere: all they hold counts.
    PlistValue readArray(std::uint64_t position, std::uint64_t count, std::size_t depth) {
        PlistArray array;
        array.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            array.push_back(
                readObject(referenceAt(position + i * referenceWidth_), depth + 1, Hold::Counted));
        }
        return PlistValue(std::move(array));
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
    // Per object: its decoded text or data (kDecodedData marks data), or 0.
    std::vector<std::uintptr_t> sharedTexts_;
    std::string scratch_;
    PlistArena arena_;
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

// Writes `value` big-endian in `width` bytes at `out`; returns the end.
char* putBigEndian(char* out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) {
        *out++ = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

class Writer {
  public:
    std::string run(const PlistValue& root) {
        slots_.assign(1024, Slot{});
        flatten(root, 0);
        return serialise();
    }

  private:
    // What makes two objects the same for sharing. Keys and string values share.
    enum class Kind : std::uint8_t { Text, Data, Signed, LargeUnsigned, Real, Date, Boolean, Uid, Container };

    struct Object {
        Kind kind;
        // Texts and data: their size; other scalars: their bits; containers:
        // the position of their first reference in children_.
        std::uint64_t value;
        // Texts and data: their bytes; containers: the PlistValue.
        const void* pointer;

        std::string_view bytes() const { return {static_cast<const char*>(pointer), value}; }
    };

    // The table keeps part of each hash, so that probing and growing rarely
    // touch the objects themselves.
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t index = 0;  // object index + 1; 0 is a free slot
    };

    static std::uint32_t hashOf(Kind kind, std::string_view bytes, std::uint64_t bits) {
        std::uint64_t h = kind == Kind::Text || kind == Kind::Data
                              ? plistKeyHash(bytes)
                              : plistKeyHash(std::string_view(reinterpret_cast<const char*>(&bits), 8));
        h ^= static_cast<std::uint64_t>(kind) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::uint32_t>(h ^ (h >> 32));
    }

    static bool same(const Object& a, Kind kind, std::string_view bytes, std::uint64_t bits) {
        if (kind != Kind::Text && kind != Kind::Data) {
            return a.kind == kind && a.value == bits;
        }
        return a.kind == kind && a.value == bytes.size() &&
               (a.pointer == bytes.data() || bytes.empty() ||
                std::memcmp(a.pointer, bytes.data(), bytes.size()) == 0);
    }

    // Gives a scalar the index of an equal one already placed, or places it.
    std::uint32_t place(Kind kind, std::string_view bytes, std::uint64_t bits = 0) {
        const std::uint32_t hash = hashOf(kind, bytes, bits);
        const std::size_t mask = slots_.size() - 1;
        std::size_t position = hash & mask;
        for (;; position = (position + 1) & mask) {
            const Slot slot = slots_[position];
            if (slot.index == 0) {
                break;
            }
            if (slot.hash == hash && same(objects_[slot.index - 1], kind, bytes, bits)) {
                return slot.index - 1;
            }
        }
        const std::uint32_t index = kind == Kind::Text || kind == Kind::Data
                                        ? add(Object{kind, bytes.size(), bytes.data()})
                                        : add(Object{kind, bits, nullptr});
        slots_[position] = Slot{hash, index + 1};
        if (++sharedCount_ * 2 > slots_.size()) {
            grow();
        }
        return index;
    }

    std::uint32_t add(const Object& object) {
        if (objects_.size() >= UINT32_MAX - 1) {
            throw PropertyListError("too many objects");
        }
        objects_.push_back(object);
        return static_cast<std::uint32_t>(objects_.size() - 1);
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.index == 0) {
                continue;
            }
            std::size_t position = slot.hash & mask;
            while (slots_[position].index != 0) {
                position = (position + 1) & mask;
            }
            slots_[position] = slot;
        }
    }

    std::uint32_t placeText(std::string_view text) {
        // The largest form: UTF-16 takes at most two bytes per byte of UTF-8.
        sizeBound_ += 10 + 2 * text.size();
        return place(Kind::Text, text);
    }

    std::uint32_t placeData(std::string_view data) {
        sizeBound_ += 10 + data.size();
        return place(Kind::Data, data);
    }

    std::uint32_t placeScalar(Kind kind, std::uint64_t bits) {
        sizeBound_ += 17;
        return place(kind, {}, bits);
    }

    static void prefetch(const PlistValue& value) {
        if (const PlistBytes* bytes = value.bytes()) {
            __builtin_prefetch(PlistArena::location(*bytes));
        }
    }

    std::uint32_t flatten(const PlistValue& value, std::size_t depth) {
        switch (value.type()) {
            case PlistType::String:
                return placeText(*value.string());
            case PlistType::Data:
                return placeData(*value.data());
            case PlistType::Integer:
                if (value.isLargeUnsigned()) {
                    return placeScalar(Kind::LargeUnsigned, *value.unsignedInteger());
                }
                return placeScalar(Kind::Signed, static_cast<std::uint64_t>(*value.integer()));
            case PlistType::Real:
                return placeScalar(Kind::Real, std::bit_cast<std::uint64_t>(*value.real()));
            case PlistType::Date:
                return placeScalar(Kind::Date, std::bit_cast<std::uint64_t>(*value.date()));
            case PlistType::Boolean:
                return placeScalar(Kind::Boolean, *value.boolean() ? 1u : 0u);
            case PlistType::Uid:
                return placeScalar(Kind::Uid, *value.uid());
            case PlistType::Array:
            case PlistType::Dictionary:
                break;
        }
        if (depth >= BinaryPropertyList::kMaxDepth) {
            throw PropertyListError("nested too deeply");
        }
        // Containers are never shared; their references are kept in one list.
        const std::size_t first = children_.size();
        const std::uint32_t index = add(Object{Kind::Container, first, &value});
        if (const PlistArray* array = value.array()) {
            sizeBound_ += 10 + 8 * array->size();
            children_.resize(first + array->size());
            for (const PlistValue& element : *array) {
                prefetch(element);
            }
            for (std::size_t i = 0; i < array->size(); ++i) {
                children_[first + i] = flatten((*array)[i], depth + 1);
            }
        } else {
            const auto& entries = value.dictionary()->entries();
            const std::size_t count = entries.size();
            sizeBound_ += 10 + 16 * count;
            children_.resize(first + 2 * count);
            // The texts of a tree lie all over memory: ask for all of them first.
            for (const PlistDictionary::Entry& entry : entries) {
                __builtin_prefetch(PlistArena::location(entry.key));
                prefetch(entry.value);
            }
            for (std::size_t i = 0; i < count; ++i) {
                children_[first + i] = placeText(entries[i].key.view());
            }
            for (std::size_t i = 0; i < count; ++i) {
                children_[first + count + i] = flatten(entries[i].value, depth + 1);
            }
        }
        return index;
    }

    // The output is sized once for the largest form of every object, so
    // objects are written through a pointer rather than appended byte by byte.
    char* putMarker(char* out, unsigned char kind, std::uint64_t count) {
        if (count < 15) {
            *out++ = static_cast<char>((kind << 4) | count);
            return out;
        }
        *out++ = static_cast<char>((kind << 4) | 0xF);
        return putUnsigned(out, count);
    }

    static char* putUnsigned(char* out, std::uint64_t value) {
        std::size_t width = widthFor(value);
        *out++ = static_cast<char>((kIntegerKind << 4) | std::countr_zero(width));
        return putBigEndian(out, value, width);
    }

    static char* putBytes(char* out, std::string_view bytes) {
        if (!bytes.empty()) {
            std::memcpy(out, bytes.data(), bytes.size());
        }
        return out + bytes.size();
    }

    char* putText(char* out, std::string_view text) {
        if (isAscii(text)) {
            return putBytes(putMarker(out, kAsciiKind, text.size()), text);
        }
        scratch_.clear();
        std::size_t units = appendUtf8AsUtf16BigEndian(text, scratch_);
        if (units == 0) {
            throw PropertyListError("text is not UTF-8");
        }
        return putBytes(putMarker(out, kUtf16Kind, units), scratch_);
    }

    char* putObject(char* out, const Object& object) {
        switch (object.kind) {
            case Kind::Text:
                return putText(out, object.bytes());
            case Kind::Data:
                return putBytes(putMarker(out, kDataKind, object.value), object.bytes());
            case Kind::Signed:
                if (static_cast<std::int64_t>(object.value) < 0) {
                    *out++ = static_cast<char>((kIntegerKind << 4) | 3);
                    return putBigEndian(out, object.value, 8);
                }
                return putUnsigned(out, object.value);
            case Kind::LargeUnsigned:
                *out++ = static_cast<char>((kIntegerKind << 4) | 4);
                out = putBigEndian(out, 0, 8);
                return putBigEndian(out, object.value, 8);
            case Kind::Real:
                *out++ = static_cast<char>((kRealKind << 4) | 3);
                return putBigEndian(out, object.value, 8);
            case Kind::Date:
                *out++ = static_cast<char>(kDate);
                return putBigEndian(out, object.value, 8);
            case Kind::Boolean:
                *out++ = static_cast<char>(object.value != 0 ? kTrue : kFalse);
                return out;
            case Kind::Uid: {
                std::size_t width = widthFor(object.value);
                *out++ = static_cast<char>((kUidKind << 4) | (width - 1));
                return putBigEndian(out, object.value, width);
            }
            case Kind::Container: {
                const auto* container = static_cast<const PlistValue*>(object.pointer);
                const PlistArray* array = container->array();
                std::uint64_t count = array != nullptr ? array->size() : container->dictionary()->size();
                out = putMarker(out, array != nullptr ? kArrayKind : kDictionaryKind, count);
                std::uint64_t references = array != nullptr ? count : 2 * count;
                const std::uint32_t* child = children_.data() + object.value;
                for (std::uint64_t i = 0; i < references; ++i) {
                    out = putBigEndian(out, child[i], referenceWidth_);
                }
                return out;
            }
        }
        return out;
    }

    std::string serialise() {
        referenceWidth_ = widthFor(objects_.size() - 1);
        std::vector<std::uint64_t> offsets(objects_.size());
        const std::size_t tableBound = 8 * objects_.size();
        std::string file(kHeaderSize + sizeBound_ + tableBound + kTrailerSize, '\0');
        char* const begin = file.data();
        char* out = begin;
        std::memcpy(out, BinaryPropertyList::kMagic.data(), kHeaderSize);
        out += kHeaderSize;
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            offsets[i] = static_cast<std::uint64_t>(out - begin);
            out = putObject(out, objects_[i]);
        }
        const auto tableOffset = static_cast<std::uint64_t>(out - begin);
        const std::size_t offsetWidth = widthFor(offsets.back());
        for (std::uint64_t offset : offsets) {
            out = putBigEndian(out, offset, offsetWidth);
        }
        out += 6;
        *out++ = static_cast<char>(offsetWidth);
        *out++ = static_cast<char>(referenceWidth_);
        out = putBigEndian(out, objects_.size(), 8);
        out = putBigEndian(out, 0, 8);
        out = putBigEndian(out, tableOffset, 8);
        file.resize(static_cast<std::size_t>(out - begin));
        return file;
    }

    std::vector<Object> objects_;
    std::vector<std::uint32_t> children_;
    std::vector<Slot> slots_;
    std::size_t sharedCount_ = 0;
    std::size_t referenceWidth_ = 1;
    // Bytes that the objects take at most when written.
    std::size_t sizeBound_ = 0;
    std::string scratch_;
};

}  // namespace

PlistValue BinaryPropertyList::read(std::string_view bytes) {
    return Reader(bytes).run();
}

std::string BinaryPropertyList::write(const PlistValue& root) {
    return Writer().run(root);
}

}  // namespace quorvane
