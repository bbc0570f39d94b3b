/*
 * Implements a property-list value tree whose texts, data and keys are reference-counted byte
 * blocks, plus an arena that lets a parsed file's tree share a few large chunks. PlistBytes points
 * at a Rep header followed by the bytes, either in an allocation of its own or inside an arena's
 * PlistBlock; the pointer's low bit marks borrowed bytes that hold no count, because their
 * dictionary keeps the block alive. PlistArena hands out chunk memory, builds resident
 * dictionaries inside it and appends entries with borrowed keys. Copies and moves of PlistValue
 * and PlistDictionary turn borrowed bytes and uncounted dictionaries into counted ones whenever
 * they leave that dictionary. Dictionaries keep insertion order in a vector and add a
 * linear-probing index of positions once they pass twelve keys.
 */
#include "Platform/PropertyList.hpp"

#include "Platform/PlistArena.hpp"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>

namespace quorvane {

// The message is the fixed prefix followed by `detail`; `cutShort` is only stored, for
// isCutShort().
PropertyListError::PropertyListError(const std::string& detail, bool cutShort)
    : std::runtime_error("The property list could not be read or written: " + detail), cutShort_(cutShort) {}

namespace {

// Below this many keys a linear scan is faster than hashing, and no table is kept.
constexpr std::size_t kIndexThreshold = 12;
// The largest size_t, which no entry position can reach; locate returns it for a missing key.
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

}  // namespace

// ---------------------------------------------------------------------------
// PlistBytes

void PlistBlock::destroy() noexcept {
    // Each chunk is freed with the byte count it recorded when it was allocated. A block made by
    // PlistBytes(string_view) has no chunks, so only the final delete runs, and that frees block,
    // Rep and bytes together.
    for (PlistChunk* chunk = chunks; chunk != nullptr;) {
        PlistChunk* next = chunk->next;
        freeHugePageAligned(chunk, chunk->bytes);
        chunk = next;
    }
    this->~PlistBlock();
    ::operator delete(this);
}

PlistBytes::PlistBytes(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    // One allocation: the block, then the rep, then the bytes.
    void* memory = ::operator new(sizeof(PlistBlock) + sizeof(Rep) + bytes.size());
    // The block starts with a count of one, held by this PlistBytes, and no chunks.
    auto* block = new (memory) PlistBlock{{1}, nullptr};
    // The Rep sits directly after the block, and the bytes directly after the Rep, which is where
    // view() and data() look for them.
    Rep* rep = new (block + 1) Rep{block, bytes.size()};
    std::memcpy(rep->data(), bytes.data(), bytes.size());
    // The Rep's address is even, which leaves the low bit free for kBorrowed.
    bits_ = reinterpret_cast<std::uintptr_t>(rep);
}

// Clearing the borrowed bit and retaining gives the copy a reference of its own, so it stays valid
// after the parsed dictionary it was copied from is gone.
PlistBytes::PlistBytes(const PlistBytes& other) noexcept : bits_(other.bits_ & ~kBorrowed) {
    if (bits_ != 0) {
        rep()->block->retain();
    }
}

// Copy and swap: the old bytes are released when `copy` goes out of scope.
PlistBytes& PlistBytes::operator=(const PlistBytes& other) noexcept {
    if (this != &other) {
        PlistBytes copy(other);
        std::swap(bits_, copy.bits_);
    }
    return *this;
}

// Moving into `moved` first makes borrowed bytes count, so this value never ends up holding an
// uncounted pointer.
PlistBytes& PlistBytes::operator=(PlistBytes&& other) noexcept {
    if (this != &other) {
        PlistBytes moved(std::move(other));
        std::swap(bits_, moved.bits_);
    }
    return *this;
}

// Only for borrowed bytes: the count that the dictionary's arena stood in for becomes this value's
// own.
void PlistBytes::own() noexcept {
    bits_ &= ~kBorrowed;
    rep()->block->retain();
}

void PlistBytes::release() noexcept {
    rep()->block->release();
}

// The arena is created on the first call, so a Pool that is never used allocates nothing.
PlistBytes PlistBytes::Pool::make(std::string_view bytes) {
    if (arena_ == nullptr) {
        arena_ = new PlistArena();
    }
    return arena_->owned(arena_->copy(bytes));
}

// The arena's destructor gives back only the part of its reservation that it has not handed out.
PlistBytes::Pool::~Pool() {
    delete arena_;
}

// ---------------------------------------------------------------------------
// PlistArena

namespace {

// Chunks grow from small (a small file costs little) to large (few allocations).
constexpr std::size_t kFirstChunk = 4 * 1024;
// Chunks stop doubling at this size unless expect() raises the limit.
constexpr std::size_t kLargestChunk = 1024 * 1024;
// Chunks of huge pages are whole numbers of them, up to this many bytes.
constexpr std::size_t kLargestHugeChunk = 4 * kHugePageBytes;

}  // namespace

// The block starts with the whole reservation as its count; handedOut_ tracks how much of it has
// been given away.
PlistArena::PlistArena() : block_(new PlistBlock{{kReservation}, nullptr}), largestChunk_(kLargestChunk) {}

PlistArena::~PlistArena() {
    // The request goes before the chunks can.
    filling_.reset(nullptr, 0);
    // The part of the reservation that was never handed out is returned, so the block lives
    // exactly as long as the references handed out from it.
    block_->release(kReservation - handedOut_);
}

// Small inputs keep the default schedule. For an input of 1.5 huge pages, wanted is 3 huge pages,
// so largestChunk_ becomes 3 huge pages and nextChunk_ is at least 1.5; an input of 3 huge pages
// is capped at 4.
void PlistArena::expect(std::size_t bytes) {
    if (bytes < kHugePageBytes / 2) {
        return;
    }
    // Room for about twice the amount, as a read's tree takes, in as few
    // huge pages as hold it.
    const std::size_t wanted = std::min(kLargestHugeChunk, 2 * bytes);
    largestChunk_ = (wanted + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    nextChunk_ = std::max(nextChunk_, largestChunk_ / 2);
    hugeChunks_ = true;
}

void* PlistArena::allocateSlow(std::size_t size) {
    // With the default 1 MiB limit, any request above 256 KiB is alone.
    const bool alone = size > largestChunk_ / 4;
    if (!alone) {
        // The schedule grows until the chunk holds what it must take: a text
        // up to a quarter of the largest chunk may be larger than the next step.
        do {
            // The loop always ends, because a request that is not alone is at most a quarter of
            // largestChunk_. For example, starting at 8 KiB with a 20 KiB request, nextChunk_ goes
            // to 16 KiB and then to 32 KiB.
            nextChunk_ = std::min(largestChunk_, std::max(kFirstChunk, nextChunk_ * 2));
        } while (nextChunk_ < size);
    }
    // A chunk of huge pages is a whole number of them, header included.
    const std::size_t capacity = alone ? size : nextChunk_ - (hugeChunks_ ? sizeof(PlistChunk) : 0);
    const std::size_t bytes = sizeof(PlistChunk) + capacity;
    auto* chunk = static_cast<PlistChunk*>(allocateHugePageAligned(bytes));
    if (hugeChunks_ && !alone) {
        // Only this chunk is filling now, the one before is full. Asked
        // before the header is written: a page touched first would be an
        // ordinary one, and so would the rest of its huge page.
        filling_.reset(chunk, bytes);
    }
    // Every chunk joins the block's list, so PlistBlock::destroy frees it with the rest.
    chunk->next = block_->chunks;
    chunk->bytes = bytes;
    block_->chunks = chunk;
    char* space = reinterpret_cast<char*>(chunk + 1);
    if (alone) {
        // Large bytes take a chunk of their own; the current one stays in use.
        return space;
    }
    // Only a shared chunk moves the cursor; what follows the request is left for later
    // allocations.
    cursor_ = space + size;
    left_ = capacity - size;
    return space;
}

// A null text leaves the value holding empty bytes. A borrowed text takes no count and relies on
// the dictionary that holds it; an owned one takes one of the reserved counts through count().
PlistValue PlistArena::bytesValue(PlistType type, Text text, bool borrow) {
    PlistValue value(type);
    new (&value.payload_.bytes) PlistBytes();
    if (text != nullptr) {
        if (!borrow) {
            count();
        }
        value.payload_.bytes.bits_ =
            reinterpret_cast<std::uintptr_t>(text) | (borrow ? PlistBytes::kBorrowed : 0);
    }
    return value;
}

namespace {

// The arena whose dictionary is taking its entry list, while it does: a
// vector asks its allocator for memory, which knows nothing of the
// dictionary.
thread_local PlistArena* placingEntries = nullptr;

// The word stored before each entry list tells freePlistEntries whether it may free that list.
enum EntriesHome : std::uint64_t { kOnTheHeap, kInAnArena };
constexpr std::size_t kEntriesHeader = sizeof(std::uint64_t);
// The header is one 64-bit word, so the list still starts aligned for its entries.
static_assert(alignof(PlistDictionaryEntry) <= kEntriesHeader);

std::uint64_t& homeOf(const void* entries) {
    return *reinterpret_cast<std::uint64_t*>(const_cast<char*>(static_cast<const char*>(entries)) -
                                             kEntriesHeader);
}

}  // namespace

// Outside PlistArena::dictionary, every list comes from the heap, including the regrown list of a
// parsed dictionary.
void* allocatePlistEntries(std::size_t bytes) {
    const bool inArena = placingEntries != nullptr;
    void* memory =
        inArena ? placingEntries->allocate(kEntriesHeader + bytes) : ::operator new(kEntriesHeader + bytes);
    void* entries = static_cast<char*>(memory) + kEntriesHeader;
    homeOf(entries) = inArena ? kInAnArena : kOnTheHeap;
    return entries;
}

// Lists in an arena are never freed one by one; they go when the block's chunks do.
void freePlistEntries(void* entries, std::size_t) noexcept {
    if (homeOf(entries) == kOnTheHeap) {
        ::operator delete(static_cast<char*>(entries) - kEntriesHeader);
    }
}

// The null check covers an empty vector that has never allocated.
bool plistEntriesInArena(const void* entries) noexcept {
    return entries != nullptr && homeOf(entries) == kInAnArena;
}

// The dictionary is constructed inside arena memory and records the arena's block, so it can never
// be deleted on its own. An uncounted dictionary relies on its parent's reference.
PlistValue PlistArena::dictionary(std::size_t capacity, bool counted) {
    auto* dictionary = new (allocate(sizeof(PlistDictionary))) PlistDictionary();
    if (counted) {
        count();
    }
    dictionary->arena_ = block_;
    dictionary->resident_ = true;
    dictionary->counted_ = counted;
    PlistValue value(PlistType::Dictionary);
    value.payload_.dictionary = dictionary;
    // From here on the value frees the dictionary, whatever fails.
    struct Placing {
        // The destructor clears the thread-local even if reserve throws, so later allocations of
        // lists never land in this arena by mistake.
        explicit Placing(PlistArena* arena) { placingEntries = arena; }
        ~Placing() { placingEntries = nullptr; }
    } placing(this);
    // Only this reserve puts the list in the arena; growing past `capacity` later moves the list
    // to the heap.
    dictionary->entries_.reserve(capacity);
    return value;
}

// Returns false on a duplicate key without touching `value`. The key is stored borrowed with no
// count, and relocate keeps the value's borrowed bytes and uncounted dictionaries as they are.
bool PlistArena::append(PlistDictionary& dictionary, Text key, PlistValue&& value) {
    if (dictionary.locate(view(key)) != kNotFound) {
        return false;
    }
    PlistDictionary::Entry& entry = dictionary.entries_.emplace_back();
    if (key != nullptr) {
        entry.key.bits_ = reinterpret_cast<std::uintptr_t>(key) | PlistBytes::kBorrowed;
    }
    entry.value.relocate(value);
    dictionary.indexEntry(dictionary.entries_.size() - 1);
    return true;
}

std::uint64_t plistKeyHash(std::string_view bytes) {
    // The seed is drawn once per process: two 32-bit draws, one shifted into the high half.
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

// ---------------------------------------------------------------------------
// PlistValue

PlistValue::PlistValue(PlistArray array) : type_(PlistType::Array) {
    // The array lives on the heap, owned through the pointer, and destroy() deletes it.
    payload_.array = new PlistArray(std::move(array));
}

PlistValue::PlistValue(PlistDictionary dictionary) : type_(PlistType::Dictionary) {
    payload_.dictionary = new PlistDictionary(std::move(dictionary));
}

// Copies the text into one allocation of its own; an empty view yields empty bytes and no
// allocation.
PlistValue PlistValue::fromString(std::string_view text) {
    return fromString(PlistBytes(text));
}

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
    // Only values above INT64_MAX are marked, so fromUnsigned(5) equals fromInteger(5), while 2^63
    // gives no integer() but does give unsignedInteger().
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

PlistValue PlistValue::fromData(std::string_view bytes) {
    return fromData(PlistBytes(bytes));
}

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

PlistValue::PlistValue(const PlistValue& other) : type_(other.type_) {
    copyFrom(other);
}

PlistValue::PlistValue(PlistValue&& other) noexcept : type_(other.type_) {
    moveFrom(other);
}

// Copying first means that a failing deep copy leaves this value untouched.
PlistValue& PlistValue::operator=(const PlistValue& other) {
    if (this != &other) {
        PlistValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PlistValue& PlistValue::operator=(PlistValue&& other) noexcept {
    if (this != &other) {
        // destroy() leaves a false Boolean, so moveFrom starts from a value that holds nothing.
        destroy();
        type_ = other.type_;
        moveFrom(other);
    }
    return *this;
}

PlistValue::~PlistValue() {
    destroy();
}

namespace {

// These overloads let prefetchContainers walk an array's values and a dictionary's entries with
// the same loop.
const PlistValue& valueOf(const PlistValue& value) {
    return value;
}
const PlistValue& valueOf(const PlistDictionaryEntry& entry) {
    return entry.value;
}

}  // namespace

// Freeing a large tree waits on memory at every container: ask for the
// containers of a level, and for their entries, before walking down.
template <typename Values>
void PlistValue::prefetchContainers(const Values& values) noexcept {
    // The first pass only touches the container objects. By the time the second pass reads their
    // data pointers, those loads have had time to arrive.
    for (const auto& item : values) {
        const PlistValue& value = valueOf(item);
        if (value.type_ == PlistType::Array || value.type_ == PlistType::Dictionary) {
            // The array and dictionary pointers share the same union storage, so this prefetches
            // either kind.
            __builtin_prefetch(value.payload_.array);
        }
    }
    for (const auto& item : values) {
        const PlistValue& value = valueOf(item);
        if (value.type_ == PlistType::Dictionary) {
            __builtin_prefetch(value.payload_.dictionary->entries_.data());
        } else if (value.type_ == PlistType::Array) {
            __builtin_prefetch(value.payload_.array->data());
        }
    }
}

void PlistValue::destroy() noexcept {
    switch (type_) {
        case PlistType::String:
        case PlistType::Data:
            payload_.bytes.~PlistBytes();
            break;
        case PlistType::Array:
            prefetchContainers(*payload_.array);
            delete payload_.array;
            break;
        case PlistType::Dictionary: {
            PlistDictionary* dictionary = payload_.dictionary;
            prefetchContainers(dictionary->entries_);
            // A resident dictionary is never deleted, because its storage belongs to the arena.
            // arena_ is cleared first, so its destructor releases nothing, and the arena is
            // released only after the destructor has finished using that memory. An uncounted one
            // releases nothing at all.
            if (dictionary->resident_) {
                // Its own memory goes with its arena: that must outlive it.
                PlistBlock* arena = dictionary->arena_;
                const bool counted = dictionary->counted_;
                dictionary->arena_ = nullptr;
                dictionary->~PlistDictionary();
                if (counted) {
                    arena->release();
                }
            } else {
                delete dictionary;
            }
            break;
        }
        default:
            break;
    }
    // A false Boolean owns nothing, so destroying again, or assigning over this value, is
    // harmless.
    type_ = PlistType::Boolean;
    payload_.bits = 0;
}

void PlistValue::relocate(PlistValue& other) noexcept {
    destroy();
    type_ = other.type_;
    unsigned_ = other.unsigned_;
    // The raw bits are swapped, so borrowed bytes stay borrowed and take no count; `other`
    // receives the empty bytes.
    if (type_ == PlistType::String || type_ == PlistType::Data) {
        new (&payload_.bytes) PlistBytes();
        std::swap(payload_.bytes.bits_, other.payload_.bytes.bits_);
        return;
    }
    payload_.bits = other.payload_.bits;
    // Unlike moveFrom, this calls no count(), so an uncounted resident dictionary stays under its
    // parent's reference.
    if (type_ == PlistType::Array || type_ == PlistType::Dictionary) {
        other.type_ = PlistType::Boolean;
        other.payload_.bits = 0;
    }
}

void PlistValue::count() noexcept {
    if (type_ == PlistType::Dictionary) {
        PlistDictionary* dictionary = payload_.dictionary;
        // Only a resident dictionary that lacks its own count gains one; calling this again does
        // nothing.
        if (dictionary->resident_ && !dictionary->counted_) {
            dictionary->arena_->retain();
            dictionary->counted_ = true;
        }
    }
}

void PlistValue::copyFrom(const PlistValue& other) {
    unsigned_ = other.unsigned_;
    switch (other.type_) {
        case PlistType::String:
        case PlistType::Data:
            // The PlistBytes copy constructor clears the borrowed bit and retains, so the copy
            // counts on its own.
            new (&payload_.bytes) PlistBytes(other.payload_.bytes);
            break;
        case PlistType::Array:
            payload_.array = new PlistArray(*other.payload_.array);
            break;
        case PlistType::Dictionary:
            // The copy is an ordinary heap dictionary with no arena_ and resident_ unset; its
            // copied keys and texts all count on their own.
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
            // The PlistBytes move constructor makes borrowed bytes count, and `other` is left an
            // empty string.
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
    // Wherever this value goes, its dictionary must keep its memory alive.
    count();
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
    // A signed negative such as fromInteger(-1) has no unsigned reading, even though its bits read
    // as 2^64-1.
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
bool sameNumber(double a, double b) {
    // Because this uses ==, 0.0 and -0.0 also count as the same number.
    return a == b || (std::isnan(a) && std::isnan(b));
}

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
            // The flag is compared too, but it is set only above INT64_MAX, so it never splits
            // values that fit in int64.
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

PlistDictionary::PlistDictionary() = default;

// A copy's keys and texts count on their own, wherever the original lives.
PlistDictionary::PlistDictionary(const PlistDictionary& other)
    : entries_(other.entries_), index_(other.index_) {}

PlistDictionary::PlistDictionary(PlistDictionary&& other) noexcept
    : entries_(std::move(other.entries_)), index_(std::move(other.index_)), arena_(other.arena_) {
    // A moved-from vector is in an unspecified state; clearing it guarantees that `other` is
    // empty.
    other.entries_.clear();
    other.index_.clear();
    if (arena_ != nullptr) {
        // A resident `other` keeps its arena_ until it is destroyed, so this dictionary takes a
        // reference of its own; otherwise the reference simply passes over to it.
        if (other.resident_) {
            arena_->retain();
        } else {
            other.arena_ = nullptr;
        }
    }
}

PlistDictionary& PlistDictionary::operator=(const PlistDictionary& other) {
    if (this != &other) {
        // arena_ is kept: the old entries may still borrow from it while they are destroyed, and
        // the copied entries borrow nothing.
        entries_ = other.entries_;
        index_ = other.index_;
    }
    return *this;
}

PlistDictionary& PlistDictionary::operator=(PlistDictionary&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    // Our old entries go first, while the memory they borrow is still ours.
    entries_ = std::move(other.entries_);
    index_ = std::move(other.index_);
    other.entries_.clear();
    other.index_.clear();
    PlistBlock* incoming = other.arena_;
    // This also covers both sides being null, and both borrowing from the same block.
    if (incoming == arena_) {
        return *this;
    }
    if (resident_) {
        // Our arena holds our own memory; the new entries cannot borrow from
        // another, nor lie in it: their list moves to the heap (in a move
        // that cannot throw, a failure to allocate ends the process).
        if (incoming != nullptr) {
            // The heap list is built while no arena is placing entries, so it lands on the heap;
            // an arena list left behind goes with its block.
            if (plistEntriesInArena(entries_.data())) {
                Entries moved(std::make_move_iterator(entries_.begin()),
                              std::make_move_iterator(entries_.end()));
                entries_.swap(moved);
            }
            // The entries keep `other`'s block in use without any count from this dictionary, so
            // each borrowed key and text, and each uncounted child, takes a count of its own.
            ownEntries();
        }
        return *this;
    }
    if (arena_ != nullptr) {
        arena_->release();
    }
    arena_ = incoming;
    if (incoming != nullptr) {
        // Same rule as in the move constructor: retain beside a resident source, or take over the
        // reference of a non-resident one.
        if (other.resident_) {
            incoming->retain();
        } else {
            other.arena_ = nullptr;
        }
    }
    return *this;
}

PlistDictionary::~PlistDictionary() {
    if (arena_ != nullptr) {
        // The list too, which may lie in the arena.
        Entries().swap(entries_);
        arena_->release();
    }
}

void PlistDictionary::ownEntries() noexcept {
    for (Entry& entry : entries_) {
        if (entry.key.bits_ & PlistBytes::kBorrowed) {
            entry.key.own();
        }
        if (PlistType type = entry.value.type_; type == PlistType::String || type == PlistType::Data) {
            PlistBytes& bytes = entry.value.payload_.bytes;
            if (bytes.bits_ & PlistBytes::kBorrowed) {
                bytes.own();
            }
        }
        // Child dictionaries held under this dictionary's reference take counts of their own as
        // well.
        entry.value.count();
    }
}

// Called outside PlistArena::dictionary, this always reserves on the heap.
void PlistDictionary::reserve(std::size_t count) {
    entries_.reserve(count);
}

std::size_t PlistDictionary::locate(std::string_view key) const {
    // Without an index, and that means at most twelve entries, a linear scan compares the keys in
    // order.
    if (index_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].key == key) {
                return i;
            }
        }
        return kNotFound;
    }
    const std::size_t mask = index_.size() - 1;
    // The table size is a power of two and the table is never more than half full, so probing
    // always reaches a free slot and ends.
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
    // Example: the 13th entry finds no table (0 is less than 26) and triggers a rebuild to 64
    // slots. Entries up to 32 are then added in place, and the 33rd entry rebuilds the table to
    // 256 slots.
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
    // Positions plus one are stored as uint32, and the table needs four slots per entry.
    if (entries_.size() >= UINT32_MAX / 4) {
        throw std::length_error("dictionary too large");
    }
    // A table of four times the entry count, rounded up to a power of two, starts between one
    // eighth and one quarter full; 13 entries give 64 slots.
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
    // Looking the key up first avoids allocating a PlistBytes key when the key already exists.
    if (PlistValue* existing = find(key)) {
        *existing = std::move(value);
        // The reference points into entries_ and becomes invalid once a later insertion
        // reallocates the list.
        return *existing;
    }
    return set(PlistBytes(key), std::move(value));
}

PlistValue& PlistDictionary::set(PlistBytes key, PlistValue value) {
    std::size_t position = locate(key.view());
    if (position != kNotFound) {
        // The entry keeps its position, so the index needs no change.
        entries_[position].value = std::move(value);
        return entries_[position].value;
    }
    // Moving the key makes a borrowed key count on its own.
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
    // Erasing shifts every later position down by one, and linear probing allows no single slot to
    // be cleared, so the whole index is rebuilt.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
    rebuildIndex();
    return true;
}

PlistValue& PlistDictionary::valueAt(std::size_t position) {
    // at() throws std::out_of_range for a position past the end.
    return entries_.at(position).value;
}

bool operator==(const PlistDictionary& a, const PlistDictionary& b) {
    // Keys are unique within each dictionary, so equal sizes plus every key of `a` found in `b`
    // with an equal value means equal content, whatever the order of the keys.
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
