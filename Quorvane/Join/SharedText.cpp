#include "Join/SharedText.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

namespace quorvane {

SharedText::Block* SharedText::Block::make(std::size_t capacity) {
    return new (::operator new(sizeof(Block) + capacity)) Block{1};
}

void SharedText::Block::destroy(Block* block) {
    block->~Block();
    ::operator delete(block);
}

SharedText::SharedText(std::string_view text) {
    if (text.empty()) {
        return;
    }
    if (text.size() > kMaxSize) {
        throw std::length_error("text too long");
    }
    Block* block = Block::make(text.size());
    std::memcpy(block->bytes(), text.data(), text.size());
    *this = SharedText(std::string_view(block->bytes(), text.size()), block);
}

SharedText::SharedText(std::string_view text, Block* owner) noexcept
    : data_(text.data()),
      size_(static_cast<std::uint32_t>(text.size())),
      offset_(static_cast<std::uint32_t>(text.data() - reinterpret_cast<const char*>(owner))) {}

SharedText SharedText::lasting(std::string_view text) {
    static std::mutex mutex;
    // Never destroyed: texts of it may be dropped by other statics at exit.
    static auto* const texts = new std::unordered_set<std::string>();
    std::lock_guard lock(mutex);
    return ofStatic(*texts->emplace(text).first);
}

std::ostream& operator<<(std::ostream& stream, const SharedText& text) {
    return stream << text.view();
}

// Blocks stay far below the 4 GiB that a text's offset can span.
SharedTextArena::SharedTextArena(std::size_t blockSize)
    : blockSize_(std::clamp<std::size_t>(blockSize, 64, 1 << 24)) {}

SharedTextArena::~SharedTextArena() {
    giveBack(current_);
    for (Prepaid& slot : shared_) {
        giveBack(slot);
    }
}

SharedTextArena::SharedTextArena(SharedTextArena&& other) noexcept : blockSize_(other.blockSize_) {
    swap(other);
}

SharedTextArena& SharedTextArena::operator=(SharedTextArena&& other) noexcept {
    SharedTextArena moved(std::move(other));
    swap(moved);
    return *this;
}

void SharedTextArena::swap(SharedTextArena& other) noexcept {
    std::swap(blockSize_, other.blockSize_);
    std::swap(current_, other.current_);
    std::swap(next_, other.next_);
    std::swap(left_, other.left_);
    std::swap(shared_, other.shared_);
}

void SharedTextArena::giveBack(Prepaid& slot) {
    if (slot.block != nullptr && slot.count > 0 &&
        slot.block->references.fetch_sub(slot.count, std::memory_order_acq_rel) == slot.count) {
        SharedText::Block::destroy(slot.block);
    }
    slot = Prepaid{};
}

SharedText SharedTextArena::take(Prepaid& slot, std::string_view bytes) {
    // One count always stays with the arena: the block it fills must outlive
    // the texts made in it, which may all be gone already.
    if (slot.count <= 1) {
        slot.block->references.fetch_add(kBatch, std::memory_order_relaxed);
        slot.count += kBatch;
    }
    --slot.count;
    return SharedText(bytes, slot.block);
}

SharedText SharedTextArena::make(std::string_view text) {
    if (text.empty()) {
        return SharedText();
    }
    // A long text would waste the rest of a block, or need one of its own anyway.
    if (text.size() > blockSize_ / 8) {
        return SharedText(text);
    }
    if (text.size() > left_) {
        giveBack(current_);
        // Made with one count, the arena's own, which the first batch takes over.
        current_.block = SharedText::Block::make(blockSize_);
        current_.count = 1;
        next_ = current_.block->bytes();
        left_ = blockSize_;
    }
    std::memcpy(next_, text.data(), text.size());
    const std::string_view stored(next_, text.size());
    next_ += text.size();
    left_ -= text.size();
    return take(current_, stored);
}

SharedText SharedTextArena::share(const SharedText& text, std::string_view part) {
    if (part.empty()) {
        return SharedText();
    }
    if (text.offset_ == SharedText::kNoOwner) {
        return SharedText::ofStatic(part);
    }
    SharedText::Block* owner = text.owner();
    if (owner == current_.block) {
        return take(current_, part);
    }
    const auto address = reinterpret_cast<std::uintptr_t>(owner);
    Prepaid& slot = shared_[((address >> 4) ^ (address >> 16)) % kSharedBlocks];
    if (slot.block != owner) {
        giveBack(slot);
        slot.block = owner;
    }
    return take(slot, part);
}

}  // namespace quorvane
