#include "Platform/PropertyList.hpp"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

namespace quorvane {

PropertyListError::PropertyListError(const std::string& detail)
    : std::runtime_error("The property list could not be read or written: " + detail) {}

// ---------------------------------------------------------------------------
// PlistBytes

// Every rep lives in a block; copies count on the block, not on the rep.
struct Block {
    std::atomic<std::uint64_t> references;
    std::size_t capacity;

    char* space() { return reinterpret_cast<char*>(this + 1); }
    void retain() { references.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            this->~Block();
            ::operator delete(this);
        }
    }
    static Block* create(std::size_t capacity) {
        void* memory = ::operator new(sizeof(Block) + capacity);
        return new (memory) Block{{1}, capacity};
    }
};

struct PlistBytes::Rep {
    Block* block;
    std::size_t size;

    char* data() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// Blocks grow from small (a small file costs little) to large (few allocations).
constexpr std::size_t kFirstPoolBlock = 4 * 1024;
constexpr std::size_t kLargestPoolBlock = 1024 * 1024;
constexpr std::size_t kPooledLimit = 1024;

}  // namespace

PlistBytes::PlistBytes(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    Block* block = Block::create(sizeof(Rep) + bytes.size());
    rep_ = new (block->space()) Rep{block, bytes.size()};
    std::memcpy(rep_->data(), bytes.data(), bytes.size());
}

PlistBytes PlistBytes::Pool::make(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kPooledLimit) {
        return PlistBytes(bytes);
    }
    // Keeps every rep aligned for its fields.
    std::size_t space = (sizeof(Rep) + bytes.size() + alignof(Rep) - 1) & ~(alignof(Rep) - 1);
    if (block_ == nullptr || block_->capacity - used_ < space) {
        if (block_ != nullptr) {
            block_->release();
        }
        nextBlockSize_ = std::min(kLargestPoolBlock, std::max(kFirstPoolBlock, nextBlockSize_ * 2));
        block_ = Block::create(nextBlockSize_);
        used_ = 0;
    }
    PlistBytes result;
    result.rep_ = new (block_->space() + used_) Rep{block_, bytes.size()};
    std::memcpy(result.rep_->data(), bytes.data(), bytes.size());
    used_ += space;
    block_->retain();
    return result;
}

PlistBytes::Pool::~Pool() {
    if (block_ != nullptr) {
        block_->release();
    }
}

PlistBytes::PlistBytes(const PlistBytes& other) noexcept : rep_(other.rep_) {
    if (rep_ != nullptr) {
        rep_->block->retain();
    }
}

PlistBytes& PlistBytes::operator=(const PlistBytes& other) noexcept {
    if (this != &other) {
        PlistBytes copy(other);
        std::swap(rep_, copy.rep_);
    }
    return *this;
}

PlistBytes& PlistBytes::operator=(PlistBytes&& other) noexcept {
    if (this != &other) {
        release();
        rep_ = other.rep_;
        other.rep_ = nullptr;
    }
    return *this;
}

void PlistBytes::release() noexcept {
    if (rep_ != nullptr) {
        rep_->block->release();
    }
    rep_ = nullptr;
}

std::string_view PlistBytes::view() const {
    return rep_ == nullptr ? std::string_view() : std::string_view(rep_->data(), rep_->size);
}

std::uint64_t plistKeyHash(std::string_view bytes) {
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

// ---------------------------------------------------------------------------
// PlistValue

PlistValue::PlistValue(PlistArray array) : type_(PlistType::Array) {
    payload_.array = new PlistArray(std::move(array));
}

PlistValue::PlistValue(PlistDictionary dictionary) : type_(PlistType::Dictionary) {
    payload_.dictionary = new PlistDictionary(std::move(dictionary));
}

PlistValue PlistValue::fromString(std::string_view text) { return fromString(PlistBytes(text)); }

PlistValue PlistValue::fromString(PlistBytes text) {
    PlistValue value(PlistType::String);
    new (&value.payload_.bytes) PlistBytes(std::move(text));
    return value;
}

PlistValue PlistValue::fromInteger(std::int64_t number) {
    PlistValue value(PlistType::Integer);
    value.payload_.bits = static_cast<std::uint64_t>(number);
    return value;
}

PlistValue PlistValue::fromUnsigned(std::uint64_t number) {
    PlistValue value(PlistType::Integer);
    value.payload_.bits = number;
    value.unsigned_ = number > static_cast<std::uint64_t>(INT64_MAX);
    return value;
}

PlistValue PlistValue::fromReal(double number) {
    PlistValue value(PlistType::Real);
    value.payload_.number = number;
    return value;
}

PlistValue PlistValue::fromBool(bool flag) {
    PlistValue value(PlistType::Boolean);
    value.payload_.bits = flag ? 1 : 0;
    return value;
}

PlistValue PlistValue::fromDate(double secondsSince2001) {
    PlistValue value(PlistType::Date);
    value.payload_.number = secondsSince2001;
    return value;
}

PlistValue PlistValue::fromData(std::string_view bytes) { return fromData(PlistBytes(bytes)); }

PlistValue PlistValue::fromData(PlistBytes bytes) {
    PlistValue value(PlistType::Data);
    new (&value.payload_.bytes) PlistBytes(std::move(bytes));
    return value;
}

PlistValue PlistValue::fromUid(std::uint64_t number) {
    PlistValue value(PlistType::Uid);
    value.payload_.bits = number;
    return value;
}

PlistValue::PlistValue(const PlistValue& other) : type_(other.type_) { copyFrom(other); }

PlistValue::PlistValue(PlistValue&& other) noexcept : type_(other.type_) { moveFrom(other); }

PlistValue& PlistValue::operator=(const PlistValue& other) {
    if (this != &other) {
        PlistValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PlistValue& PlistValue::operator=(PlistValue&& other) noexcept {
    if (this != &other) {
        destroy();
        type_ = other.type_;
        moveFrom(other);
    }
    return *this;
}

PlistValue::~PlistValue() { destroy(); }

void PlistValue::destroy() noexcept {
    switch (type_) {
        case PlistType::String:
        case PlistType::Data:
            payload_.bytes.~PlistBytes();
            break;
        case PlistType::Array:
            delete payload_.array;
            break;
        case PlistType::Dictionary:
            delete payload_.dictionary;
            break;
        default:
            break;
    }
    type_ = PlistType::Boolean;
    payload_.bits = 0;
}

void PlistValue::copyFrom(const PlistValue& other) {
    unsigned_ = other.unsigned_;
    switch (other.type_) {
        case PlistType::String:
        case PlistType::Data:
            new (&payload_.bytes) PlistBytes(other.payload_.bytes);
            break;
        case PlistType::Array:
            payload_.array = new PlistArray(*other.payload_.array);
            break;
        case PlistType::Dictionary:
            payload_.dictionary = new PlistDictionary(*other.payload_.dictionary);
            break;
        default:
            payload_.bits = other.payload_.bits;
            break;
    }
}

void PlistValue::moveFrom(PlistValue& other) noexcept {
    unsigned_ = other.unsigned_;
    switch (other.type_) {
        case PlistType::String:
        case PlistType::Data:
            new (&payload_.bytes) PlistBytes(std::move(other.payload_.bytes));
            break;
        default:
            payload_.bits = other.payload_.bits;
            break;
    }
    // The other value keeps nothing it would free.
    if (other.type_ == PlistType::Array || other.type_ == PlistType::Dictionary) {
        other.type_ = PlistType::Boolean;
        other.payload_.bits = 0;
    }
}

std::optional<std::string_view> PlistValue::string() const {
    if (type_ != PlistType::String) {
        return std::nullopt;
    }
    return payload_.bytes.view();
}

std::optional<std::int64_t> PlistValue::integer() const {
    if (type_ != PlistType::Integer || unsigned_) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(payload_.bits);
}

std::optional<std::uint64_t> PlistValue::unsignedInteger() const {
    if (type_ != PlistType::Integer || (!unsigned_ && static_cast<std::int64_t>(payload_.bits) < 0)) {
        return std::nullopt;
    }
    return payload_.bits;
}

std::optional<double> PlistValue::real() const {
    if (type_ != PlistType::Real) {
        return std::nullopt;
    }
    return payload_.number;
}

std::optional<bool> PlistValue::boolean() const {
    if (type_ != PlistType::Boolean) {
        return std::nullopt;
    }
    return payload_.bits != 0;
}

std::optional<double> PlistValue::date() const {
    if (type_ != PlistType::Date) {
        return std::nullopt;
    }
    return payload_.number;
}

std::optional<std::string_view> PlistValue::data() const {
    if (type_ != PlistType::Data) {
        return std::nullopt;
    }
    return payload_.bytes.view();
}

std::optional<std::uint64_t> PlistValue::uid() const {
    if (type_ != PlistType::Uid) {
        return std::nullopt;
    }
    return payload_.bits;
}

namespace {

// NaN equals NaN here, so a value always equals its own copy and a read-back file.
bool sameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

bool operator==(const PlistValue& a, const PlistValue& b) {
    if (a.type_ != b.type_) {
        return false;
    }
    switch (a.type_) {
        case PlistType::String:
        case PlistType::Data:
            return a.payload_.bytes == b.payload_.bytes;
        case PlistType::Real:
        case PlistType::Date:
            return sameNumber(a.payload_.number, b.payload_.number);
        case PlistType::Integer:
            return a.unsigned_ == b.unsigned_ && a.payload_.bits == b.payload_.bits;
        case PlistType::Array:
            return *a.payload_.array == *b.payload_.array;
        case PlistType::Dictionary:
            return *a.payload_.dictionary == *b.payload_.dictionary;
        default:
            return a.payload_.bits == b.payload_.bits;
    }
}

// ---------------------------------------------------------------------------
// PlistDictionary

namespace {

// Below this many keys a linear scan is faster than hashing, and no table is kept.
constexpr std::size_t kIndexThreshold = 12;
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

}  // namespace

PlistDictionary::PlistDictionary() = default;
PlistDictionary::PlistDictionary(const PlistDictionary& other) = default;
PlistDictionary::PlistDictionary(PlistDictionary&& other) noexcept = default;
PlistDictionary& PlistDictionary::operator=(const PlistDictionary& other) = default;
PlistDictionary& PlistDictionary::operator=(PlistDictionary&& other) noexcept = default;
PlistDictionary::~PlistDictionary() = default;

void PlistDictionary::reserve(std::size_t count) { entries_.reserve(count); }

std::size_t PlistDictionary::locate(std::string_view key) const {
    if (index_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].key == key) {
                return i;
            }
        }
        return kNotFound;
    }
    const std::size_t mask = index_.size() - 1;
    for (std::size_t slot = plistKeyHash(key) & mask;; slot = (slot + 1) & mask) {
        std::uint32_t entry = index_[slot];
        if (entry == 0) {
            return kNotFound;
        }
        if (entries_[entry - 1].key == key) {
            return entry - 1;
        }
    }
}

const PlistValue* PlistDictionary::find(std::string_view key) const {
    std::size_t position = locate(key);
    return position == kNotFound ? nullptr : &entries_[position].value;
}

PlistValue* PlistDictionary::find(std::string_view key) {
    std::size_t position = locate(key);
    return position == kNotFound ? nullptr : &entries_[position].value;
}

void PlistDictionary::indexEntry(std::size_t position) {
    if (entries_.size() <= kIndexThreshold) {
        return;
    }
    // Keep the table at most half full.
    if (index_.size() < entries_.size() * 2) {
        rebuildIndex();
        return;
    }
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = plistKeyHash(entries_[position].key.view()) & mask;
    while (index_[slot] != 0) {
        slot = (slot + 1) & mask;
    }
    index_[slot] = static_cast<std::uint32_t>(position + 1);
}

void PlistDictionary::rebuildIndex() {
    index_.clear();
    if (entries_.size() <= kIndexThreshold) {
        index_.shrink_to_fit();
        return;
    }
    if (entries_.size() >= UINT32_MAX / 4) {
        throw std::length_error("dictionary too large");
    }
    std::size_t capacity = std::bit_ceil(entries_.size() * 4);
    index_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t slot = plistKeyHash(entries_[i].key.view()) & mask;
        while (index_[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        index_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

PlistValue& PlistDictionary::set(std::string_view key, PlistValue value) {
    if (PlistValue* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    return set(PlistBytes(key), std::move(value));
}

PlistValue& PlistDictionary::set(PlistBytes key, PlistValue value) {
    std::size_t position = locate(key.view());
    if (position != kNotFound) {
        entries_[position].value = std::move(value);
        return entries_[position].value;
    }
    entries_.push_back(Entry{std::move(key), std::move(value)});
    indexEntry(entries_.size() - 1);
    return entries_.back().value;
}

bool PlistDictionary::insert(PlistBytes key, PlistValue value) {
    if (locate(key.view()) != kNotFound) {
        return false;
    }
    entries_.push_back(Entry{std::move(key), std::move(value)});
    indexEntry(entries_.size() - 1);
    return true;
}

bool PlistDictionary::erase(std::string_view key) {
    std::size_t position = locate(key);
    if (position == kNotFound) {
        return false;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
    rebuildIndex();
    return true;
}

PlistValue& PlistDictionary::valueAt(std::size_t position) { return entries_.at(position).value; }

bool operator==(const PlistDictionary& a, const PlistDictionary& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (const auto& entry : a.entries_) {
        const PlistValue* other = b.find(entry.key.view());
        if (other == nullptr || !(entry.value == *other)) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvane
