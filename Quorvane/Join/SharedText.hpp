#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvane {

class SharedText;

// Any text but a SharedText: a literal, a std::string, a std::string_view.
template <typename Text>
concept OtherText = std::is_convertible_v<const Text&, std::string_view> && !std::is_same_v<Text, SharedText>;

// An immutable text whose copies share one buffer.
//
// The join makes hundreds of thousands of records on every refresh, and their
// texts repeat: a node's id is its record's id, its reference's id and an entry
// of its parent's child list. As std::string every copy is an allocation of its
// own, and allocating and freeing them cost more than all the rest of the join.
// A SharedText is a view into a reference-counted block; copying it counts one
// more reader, and the block goes when its last reader goes. Blocks are filled
// by a SharedTextArena (many texts to a block) or made for a single text.
// Copying and destroying texts of one block on several threads is safe.
class SharedText {
  public:
    // A reference-counted buffer of text bytes, which follow the header.
    struct Block {
        std::atomic<std::size_t> references;

        char* bytes() { return reinterpret_cast<char*>(this + 1); }
        // A block with room for `capacity` bytes, counted once, from the heap.
        // Not a mapping of its own: a join fills a few hundred blocks and its
        // documents drop them again, and a mapping per block cost each join
        // that many unmaps (each one flushing the address translations of
        // every thread) and a page fault for every 4 KiB of fresh text. From
        // the heap they reuse what the last join freed; what the popover
        // keeps goes back to the system with the trim after each refresh.
        static Block* make(std::size_t capacity);
        void retain() { references.fetch_add(1, std::memory_order_relaxed); }
        void release() {
            if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                destroy(this);
            }
        }
        static void destroy(Block* block);
    };

    constexpr SharedText() noexcept = default;
    // Copies the text into a block of its own (an empty text needs none).
    SharedText(std::string_view text);
    SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
    SharedText(const char* text) : SharedText(std::string_view(text)) {}

    // A text that lives as long as the program (a literal): shared without counting.
    static constexpr SharedText ofStatic(std::string_view text) noexcept {
        SharedText result;
        result.data_ = text.data();
        result.size_ = static_cast<std::uint32_t>(text.size());
        return result;
    }

    // A text kept for the life of the process, one copy per distinct text, so
    // that copies of it are never counted: for the few texts that name this
    // installation and stand in every record.
    static SharedText lasting(std::string_view text);

    constexpr SharedText(const SharedText& other) noexcept
        : data_(other.data_), size_(other.size_), offset_(other.offset_) {
        if (offset_ != kNoOwner) {
            owner()->retain();
        }
    }
    constexpr SharedText(SharedText&& other) noexcept
        : data_(other.data_), size_(other.size_), offset_(other.offset_) {
        other.data_ = nullptr;
        other.size_ = 0;
        other.offset_ = kNoOwner;
    }
    constexpr SharedText& operator=(const SharedText& other) noexcept {
        SharedText copy(other);
        swap(copy);
        return *this;
    }
    constexpr SharedText& operator=(SharedText&& other) noexcept {
        SharedText moved(std::move(other));
        swap(moved);
        return *this;
    }
    constexpr ~SharedText() {
        if (offset_ != kNoOwner) {
            owner()->release();
        }
    }

    constexpr void swap(SharedText& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(offset_, other.offset_);
    }

    std::string_view view() const noexcept { return std::string_view(data_, size_); }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(view()); }
    explicit operator std::string() const { return str(); }

    const char* data() const noexcept { return data_; }
    // The block holding the text's bytes; null for an empty or a static text.
    // For the memory report, which counts each block once.
    const Block* block() const noexcept { return offset_ == kNoOwner ? nullptr : owner(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const char* begin() const noexcept { return data_; }
    const char* end() const noexcept { return data_ + size_; }
    char front() const { return data_[0]; }
    char back() const { return data_[size_ - 1]; }
    char operator[](std::size_t index) const { return data_[index]; }

    // Byte equality and order, as for std::string; the records compare their
    // texts by canonical equivalence themselves.
    friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept {
        return a.view() <=> b;
    }
    // Exact matches, as for ==: without them `text < "literal"` and `text < string`
    // are ambiguous, either operand converting to the other's type.
    friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const SharedText& a, const char* b) noexcept {
        return a.view() <=> std::string_view(b);
    }

    friend std::string operator+(const SharedText& a, const SharedText& b) { return a.str().append(b); }
    template <OtherText Text>
    friend std::string operator+(const SharedText& a, const Text& b) {
        return a.str().append(std::string_view(b));
    }
    template <OtherText Text>
    friend std::string operator+(const Text& a, const SharedText& b) {
        return std::string(std::string_view(a)).append(b);
    }

    friend std::ostream& operator<<(std::ostream& stream, const SharedText& text);

  private:
    friend class SharedTextArena;

    // No block: an empty or a static text.
    static constexpr std::uint32_t kNoOwner = UINT32_MAX;
    static constexpr std::size_t kMaxSize = UINT32_MAX / 2;

    // Adopts one count of `owner`, which holds the text's bytes.
    SharedText(std::string_view text, Block* owner) noexcept;
    Block* owner() const { return reinterpret_cast<Block*>(const_cast<char*>(data_) - offset_); }

    // Sixteen bytes: the records hold a score of texts each, and a hundred
    // thousand records at once. The block is found from the text's own
    // address, `offset_` bytes before it; texts and blocks stay under 4 GiB.
    const char* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t offset_ = kNoOwner;
};

// Makes SharedTexts many to a block: one allocation serves thousands of short
// texts. A block lives while any text made in it does, so a few texts kept
// long keep their whole block; the join's records are kept and dropped
// together. One arena serves one thread.
//
// Counting each text atomically as it is made or copied costs more than
// copying its bytes (every atomic step is a full barrier). So the arena takes
// counts of a block in advance, many at once, hands one to each text it makes
// or shares, and gives the unused ones back when it moves on.
class SharedTextArena {
  public:
    static constexpr std::size_t kDefaultBlockSize = 64 * 1024;

    SharedTextArena() : SharedTextArena(kDefaultBlockSize) {}
    explicit SharedTextArena(std::size_t blockSize);
    ~SharedTextArena();
    SharedTextArena(SharedTextArena&& other) noexcept;
    SharedTextArena& operator=(SharedTextArena&& other) noexcept;
    SharedTextArena(const SharedTextArena&) = delete;
    SharedTextArena& operator=(const SharedTextArena&) = delete;

    // A text with a copy of these bytes.
    SharedText make(std::string_view text);
    // The same as copying `text`, counted from the arena's advance counts.
    SharedText share(const SharedText& text) { return share(text, text.view()); }
    // A part of `text` (which must lie within it) sharing its block.
    SharedText share(const SharedText& text, std::string_view part);

  private:
    // Counts of one block taken in advance and not yet handed to a text.
    struct Prepaid {
        SharedText::Block* block = nullptr;
        std::size_t count = 0;
    };
    static constexpr std::size_t kSharedBlocks = 8;
    static constexpr std::size_t kBatch = 256;

    // Hands one advance count of `slot`'s block to a new text over `bytes`.
    SharedText take(Prepaid& slot, std::string_view bytes);
    // Gives the unused counts back; the block goes if they were its last.
    static void giveBack(Prepaid& slot);
    void swap(SharedTextArena& other) noexcept;

    std::size_t blockSize_;
    // The block being filled, and blocks of texts recently shared.
    Prepaid current_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
    Prepaid shared_[kSharedBlocks];
};

}  // namespace quorvane

template <>
struct std::hash<quorvane::SharedText> {
    std::size_t operator()(const quorvane::SharedText& text) const noexcept {
        return std::hash<std::string_view>{}(text.view());
    }
};
