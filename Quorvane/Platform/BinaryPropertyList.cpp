#include "Platform/BinaryPropertyList.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/HugePages.hpp"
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
        sharedTexts_.reserve(objectCount_);
        sharedTextPages_.reset(sharedTexts_.data(), sharedTexts_.capacity() * sizeof(std::uintptr_t));
        sharedTexts_.assign(objectCount_, 0);
        arena_.expect(size_);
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
    std::vector<std::uintptr_t, HugePageAlignedAllocator<std::uintptr_t>> sharedTexts_;
    HugePagesWhileFilling sharedTextPages_{nullptr, 0};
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

// Where the file is written: a string reserved once for the largest form of
// every object and filled through a small buffer that is appended whole.
// Sized at once, the string would be zero-filled to the bound, and every page
// of it touched before a byte of the file is; reserved, its pages are first
// touched by the file itself, on huge pages where it is large. A bound that
// falls short costs a reallocation, never a byte.
class Output {
  public:
    explicit Output(std::size_t bound) {
        file_.reserve(bound);
        hugePages_.reset(file_.data(), file_.capacity());
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // At least `bytes` (a few dozen at most) to write from the pointer
    // returned; done() takes the end of what was written.
    char* room(std::size_t bytes) {
        if (left() < bytes) {
            flush();
        }
        return out_;
    }
    void done(char* end) { out_ = end; }

    void append(std::string_view bytes) {
        if (bytes.size() <= left()) {
            if (!bytes.empty()) {
                std::memcpy(out_, bytes.data(), bytes.size());
            }
            out_ += bytes.size();
            return;
        }
        flush();
        file_.append(bytes);
    }

    std::uint64_t position() const { return file_.size() + static_cast<std::size_t>(out_ - buffer_.data()); }

    std::string finish() {
        flush();
        hugePages_.reset(nullptr, 0);
        return std::move(file_);
    }

  private:
    std::size_t left() const { return buffer_.size() - static_cast<std::size_t>(out_ - buffer_.data()); }

    void flush() {
        file_.append(buffer_.data(), static_cast<std::size_t>(out_ - buffer_.data()));
        out_ = buffer_.data();
    }

    std::string file_;
    HugePagesWhileFilling hugePages_{nullptr, 0};
    std::array<char, 16384> buffer_;
    char* out_ = buffer_.data();
};

class Writer {
  public:
    std::string run(const PlistValue& root) {
        Counts counts;
        count(root, 0, counts);
        // Every list and the table are sized once from the counts: grown by
        // doubling, each would be copied into fresh memory again and again.
        // Objects are at most one per reference and the root; what is
        // reserved and not used is never touched.
        objects_.reserve(counts.references + 1);
        children_.reserve(counts.references);
        // Keys repeat from one dictionary to the next, other values seldom do:
        // room for every value keeps the table below half full without growing.
        slots_.reserve(std::bit_ceil(std::max<std::size_t>(1024, 2 * counts.values)));
        slotPages_.reset(slots_.data(), slots_.capacity() * sizeof(Slot));
        slots_.resize(slots_.capacity());
        {
            const HugePagesWhileFilling objectPages(objects_.data(), objects_.capacity() * sizeof(Object));
            const HugePagesWhileFilling childPages(children_.data(),
                                                   children_.capacity() * sizeof(std::uint32_t));
            flatten(root, 0, kRoot);
            drain();
            slotPages_.reset(nullptr, 0);
        }
        return serialise();
    }

  private:
    // What makes two objects the same for sharing. Keys and string values share.
    enum class Kind : std::uint8_t { Text, Data, Signed, LargeUnsigned, Real, Date, Boolean, Uid, Container };

    struct Object {
        Kind kind;
        // Texts: whether all of it is ASCII, which decides how it is written.
        bool ascii = false;
        // Texts and data: their size; other scalars: their bits; containers:
        // the position of their first reference in children_. Once the object
        // is written: its offset in the file.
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

    struct Counts {
        std::size_t references = 0;
        // Values that are neither keys nor containers.
        std::size_t values = 0;
    };

    static bool isContainer(const PlistValue& value) {
        return value.type() == PlistType::Array || value.type() == PlistType::Dictionary;
    }

    // Stops where flatten() refuses the tree.
    static void count(const PlistValue& value, std::size_t depth, Counts& counts) {
        if (depth >= BinaryPropertyList::kMaxDepth) {
            return;
        }
        auto countValue = [&](const PlistValue& child) {
            if (isContainer(child)) {
                count(child, depth + 1, counts);
            } else {
                ++counts.values;
            }
        };
        if (const PlistArray* array = value.array()) {
            counts.references += array->size();
            for (const PlistValue& element : *array) {
                countValue(element);
            }
        } else if (const PlistDictionary* dictionary = value.dictionary()) {
            counts.references += 2 * dictionary->size();
            for (const PlistDictionary::Entry& entry : dictionary->entries()) {
                countValue(entry.value);
            }
        }
    }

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

    // The most bytes a marker and its count take.
    static constexpr std::size_t kMarkerBound = 10;

    // A scalar or a container waiting for its index. A scalar is hashed, and
    // its slot of the table asked for, as soon as the walk meets it; it is
    // placed a few steps later, in the order met, when the slot has arrived.
    // The table is far larger than the caches: waiting for each slot in
    // turn took most of a write's time.
    struct Pending {
        Kind kind;
        std::uint32_t hash;
        // As in Object.
        std::uint64_t value;
        const void* pointer;
        // Where its index goes in children_.
        std::size_t target;
    };
    static constexpr std::size_t kRoot = SIZE_MAX;
    static constexpr std::size_t kAhead = 16;

    void enqueue(const Pending& pending) {
        if (pendingCount_ == kAhead) {
            runOldest();
        }
        pending_[(pendingFirst_ + pendingCount_) % kAhead] = pending;
        ++pendingCount_;
    }

    void runOldest() {
        const Pending pending = pending_[pendingFirst_];
        pendingFirst_ = (pendingFirst_ + 1) % kAhead;
        --pendingCount_;
        const std::uint32_t index = pending.kind == Kind::Container
                                        ? add(Object{Kind::Container, false, pending.value, pending.pointer})
                                        : place(pending);
        if (pending.target != kRoot) {
            children_[pending.target] = index;
        }
    }

    void drain() {
        while (pendingCount_ > 0) {
            runOldest();
        }
    }

    // Texts and data met again at the very address they were placed from: a
    // parsed file shares each of its keys and repeated texts among all that
    // hold them, so most are known by their address, without a hash or a look
    // into the table, and take an index placed already.
    struct Known {
        const void* bytes = nullptr;
        std::uint64_t size = 0;
        std::uint32_t index = 0;
        Kind kind = Kind::Text;
    };
    static constexpr std::size_t kKnown = 256;

    static std::size_t knownSlot(const void* bytes) {
        return static_cast<std::size_t>(
            (reinterpret_cast<std::uintptr_t>(bytes) >> 3) * 0x9E3779B97F4A7C15ULL >> 56);
    }

    void remember(Kind kind, std::string_view bytes, std::uint32_t index) {
        if (!bytes.empty()) {
            known_[knownSlot(bytes.data())] = Known{bytes.data(), bytes.size(), index, kind};
        }
    }

    void placeLater(Kind kind, std::string_view bytes, std::uint64_t bits, std::size_t target) {
        if ((kind == Kind::Text || kind == Kind::Data) && !bytes.empty() && target != kRoot) {
            const Known& known = known_[knownSlot(bytes.data())];
            if (known.bytes == bytes.data() && known.size == bytes.size() && known.kind == kind) {
                children_[target] = known.index;
                return;
            }
        }
        const std::uint32_t hash = hashOf(kind, bytes, bits);
        __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
        if (kind == Kind::Text || kind == Kind::Data) {
            enqueue(Pending{kind, hash, bytes.size(), bytes.data(), target});
        } else {
            enqueue(Pending{kind, hash, bits, nullptr, target});
        }
    }

    // Gives a scalar the index of an equal one already placed, or places it.
    std::uint32_t place(const Pending& pending) {
        const Kind kind = pending.kind;
        const bool hasBytes = kind == Kind::Text || kind == Kind::Data;
        const std::string_view bytes =
            hasBytes ? std::string_view(static_cast<const char*>(pending.pointer), pending.value)
                     : std::string_view();
        const std::uint64_t bits = hasBytes ? 0 : pending.value;
        const std::uint32_t hash = pending.hash;
        const std::size_t mask = slots_.size() - 1;
        std::size_t position = hash & mask;
        for (;; position = (position + 1) & mask) {
            const Slot slot = slots_[position];
            if (slot.index == 0) {
                break;
            }
            if (slot.hash == hash && same(objects_[slot.index - 1], kind, bytes, bits)) {
                remember(kind, bytes, slot.index - 1);
                return slot.index - 1;
            }
        }
        std::uint32_t index = 0;
        switch (kind) {
            case Kind::Text: {
                // UTF-16 takes at most two bytes per byte of UTF-8.
                const bool ascii = isAscii(bytes);
                sizeBound_ += kMarkerBound + (ascii ? 1 : 2) * bytes.size();
                index = add(Object{kind, ascii, bytes.size(), bytes.data()});
                break;
            }
            case Kind::Data:
                sizeBound_ += kMarkerBound + bytes.size();
                index = add(Object{kind, false, bytes.size(), bytes.data()});
                break;
            default:
                sizeBound_ += kind == Kind::LargeUnsigned ? 17 : 9;
                index = add(Object{kind, false, bits, nullptr});
                break;
        }
        slots_[position] = Slot{hash, index + 1};
        if (++sharedCount_ * 2 > slots_.size()) {
            grow();
        }
        remember(kind, bytes, index);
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
        decltype(slots_) old;
        old.reserve(slots_.size() * 2);
        slotPages_.reset(old.data(), old.capacity() * sizeof(Slot));
        old.resize(old.capacity());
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

    static void prefetch(const PlistValue& value) {
        if (const PlistBytes* bytes = value.bytes()) {
            __builtin_prefetch(PlistArena::location(*bytes));
        }
    }

    // Gives the value its index, in the order of a walk from the root: a
    // container first, then its keys, then its values.
    void flatten(const PlistValue& value, std::size_t depth, std::size_t target) {
        switch (value.type()) {
            case PlistType::String:
                return placeLater(Kind::Text, *value.string(), 0, target);
            case PlistType::Data:
                return placeLater(Kind::Data, *value.data(), 0, target);
            case PlistType::Integer:
                if (value.isLargeUnsigned()) {
                    return placeLater(Kind::LargeUnsigned, {}, *value.unsignedInteger(), target);
                }
                return placeLater(Kind::Signed, {}, static_cast<std::uint64_t>(*value.integer()), target);
            case PlistType::Real:
                return placeLater(Kind::Real, {}, std::bit_cast<std::uint64_t>(*value.real()), target);
            case PlistType::Date:
                return placeLater(Kind::Date, {}, std::bit_cast<std::uint64_t>(*value.date()), target);
            case PlistType::Boolean:
                return placeLater(Kind::Boolean, {}, *value.boolean() ? 1u : 0u, target);
            case PlistType::Uid:
                return placeLater(Kind::Uid, {}, *value.uid(), target);
            case PlistType::Array:
            case PlistType::Dictionary:
                break;
        }
        if (depth >= BinaryPropertyList::kMaxDepth) {
            throw PropertyListError("nested too deeply");
        }
        // Containers are never shared; their references are kept in one list.
        const std::size_t first = children_.size();
        enqueue(Pending{Kind::Container, 0, first, &value, target});
        sizeBound_ += kMarkerBound;
        if (const PlistArray* array = value.array()) {
            children_.resize(first + array->size());
            for (const PlistValue& element : *array) {
                prefetch(element);
            }
            for (std::size_t i = 0; i < array->size(); ++i) {
                flatten((*array)[i], depth + 1, first + i);
            }
        } else {
            const auto& entries = value.dictionary()->entries();
            const std::size_t count = entries.size();
            children_.resize(first + 2 * count);
            // The texts of a tree lie all over memory: ask for all of them first.
            for (const PlistDictionary::Entry& entry : entries) {
                __builtin_prefetch(PlistArena::location(entry.key));
                prefetch(entry.value);
            }
            for (std::size_t i = 0; i < count; ++i) {
                placeLater(Kind::Text, entries[i].key.view(), 0, first + i);
            }
            for (std::size_t i = 0; i < count; ++i) {
                flatten(entries[i].value, depth + 1, first + count + i);
            }
        }
    }

    static char* putMarker(char* out, unsigned char kind, std::uint64_t count) {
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

    static void putMarker(Output& output, unsigned char kind, std::uint64_t count) {
        output.done(putMarker(output.room(kMarkerBound), kind, count));
    }

    void putText(Output& output, const Object& object) {
        if (object.ascii) {
            putMarker(output, kAsciiKind, object.value);
            output.append(object.bytes());
            return;
        }
        scratch_.clear();
        std::size_t units = appendUtf8AsUtf16BigEndian(object.bytes(), scratch_);
        if (units == 0) {
            throw PropertyListError("text is not UTF-8");
        }
        putMarker(output, kUtf16Kind, units);
        output.append(scratch_);
    }

    // Scalars take at most 17 bytes.
    static char* putScalar(char* out, const Object& object) {
        switch (object.kind) {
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
            case Kind::Text:
            case Kind::Data:
            case Kind::Container:
                break;
        }
        return out;
    }

    void putObject(Output& output, const Object& object) {
        switch (object.kind) {
            case Kind::Text:
                return putText(output, object);
            case Kind::Data:
                putMarker(output, kDataKind, object.value);
                return output.append(object.bytes());
            case Kind::Container: {
                const auto* container = static_cast<const PlistValue*>(object.pointer);
                const PlistArray* array = container->array();
                std::uint64_t count = array != nullptr ? array->size() : container->dictionary()->size();
                putMarker(output, array != nullptr ? kArrayKind : kDictionaryKind, count);
                std::uint64_t references = array != nullptr ? count : 2 * count;
                const std::uint32_t* child = children_.data() + object.value;
                for (std::uint64_t i = 0; i < references; ++i) {
                    output.done(putBigEndian(output.room(8), child[i], referenceWidth_));
                }
                return;
            }
            default:
                output.done(putScalar(output.room(17), object));
                return;
        }
    }

    std::string serialise() {
        referenceWidth_ = widthFor(objects_.size() - 1);
        const std::size_t objectsBound = kHeaderSize + sizeBound_ + referenceWidth_ * children_.size();
        Output output(objectsBound + widthFor(objectsBound) * objects_.size() + kTrailerSize);
        output.append(BinaryPropertyList::kMagic);
        for (Object& object : objects_) {
            const std::uint64_t offset = output.position();
            putObject(output, object);
            // Its record is done with: it keeps the offset for the table.
            object.value = offset;
        }
        const std::uint64_t tableOffset = output.position();
        const std::size_t offsetWidth = widthFor(objects_.back().value);
        for (const Object& object : objects_) {
            output.done(putBigEndian(output.room(8), object.value, offsetWidth));
        }
        char* out = output.room(kTrailerSize);
        std::memset(out, 0, 6);
        out += 6;
        *out++ = static_cast<char>(offsetWidth);
        *out++ = static_cast<char>(referenceWidth_);
        out = putBigEndian(out, objects_.size(), 8);
        out = putBigEndian(out, 0, 8);
        out = putBigEndian(out, tableOffset, 8);
        output.done(out);
        return output.finish();
    }

    std::vector<Object, HugePageAlignedAllocator<Object>> objects_;
    std::vector<std::uint32_t, HugePageAlignedAllocator<std::uint32_t>> children_;
    std::vector<Slot, HugePageAlignedAllocator<Slot>> slots_;
    // The table takes huge pages while it fills, wherever it grows to.
    HugePagesWhileFilling slotPages_{nullptr, 0};
    std::size_t sharedCount_ = 0;
    std::array<Known, kKnown> known_{};
    std::array<Pending, kAhead> pending_;
    std::size_t pendingFirst_ = 0;
    std::size_t pendingCount_ = 0;
    std::size_t referenceWidth_ = 1;
    // Bytes that the scalars and texts take at most when written, and the
    // containers without their references.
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
