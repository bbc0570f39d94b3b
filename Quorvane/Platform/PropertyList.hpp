#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/StatelessAllocator.hpp"

namespace quorvane {

// Why a property list could not be read or written. Its text is the
// description that callers show as the platform's own error text.
class PropertyListError : public std::runtime_error {
  public:
    // `cutShort`: the content ends before its format's end does, as a file
    // caught halfway through being written or copied does.
    explicit PropertyListError(const std::string& detail, bool cutShort = false);

    bool isCutShort() const { return cutShort_; }

  private:
    bool cutShort_ = false;
};

class PlistArena;
struct PlistBlock;

// Immutable bytes shared by reference: texts, data and dictionary keys. A
// bookmarks file repeats the same keys and type names hundreds of thousands of
// times; sharing them keeps a parsed file small.
class PlistBytes {
  public:
    PlistBytes() = default;
    explicit PlistBytes(std::string_view bytes);
    PlistBytes(const PlistBytes& other) noexcept;
    PlistBytes(PlistBytes&& other) noexcept : bits_(other.bits_) {
        other.bits_ = 0;
        if (bits_ & kBorrowed) {
            own();
        }
    }
    PlistBytes& operator=(const PlistBytes& other) noexcept;
    PlistBytes& operator=(PlistBytes&& other) noexcept;
    ~PlistBytes() {
        if (bits_ != 0 && !(bits_ & kBorrowed)) {
            release();
        }
    }

    std::string_view view() const {
        const Rep* r = rep();
        return r == nullptr ? std::string_view()
                            : std::string_view(reinterpret_cast<const char*>(r + 1), r->size);
    }
    std::size_t size() const { return view().size(); }
    bool empty() const { return bits_ == 0; }

    friend bool operator==(const PlistBytes& a, const PlistBytes& b) {
        return (a.bits_ & ~kBorrowed) == (b.bits_ & ~kBorrowed) || a.view() == b.view();
    }
    friend bool operator==(const PlistBytes& a, std::string_view b) { return a.view() == b; }

    // Hands out bytes from large shared blocks, so that reading a file costs a
    // few allocations instead of one per text. The blocks are freed when the
    // last bytes taken from them are.
    class Pool {
      public:
        Pool() = default;
        Pool(const Pool&) = delete;
        Pool& operator=(const Pool&) = delete;
        ~Pool();
        PlistBytes make(std::string_view bytes);

      private:
        PlistArena* arena_ = nullptr;
    };

  private:
    friend class PlistArena;
    friend class PlistValue;
    friend class PlistDictionary;

    // The bytes follow it.
    struct Rep {
        PlistBlock* block;
        std::size_t size;

        char* data() { return reinterpret_cast<char*>(this + 1); }
    };

    // Bytes a parsed file's dictionary holds without counting: the dictionary
    // keeps their memory alive. A copy or a move out of it counts again.
    static constexpr std::uintptr_t kBorrowed = 1;

    Rep* rep() const { return reinterpret_cast<Rep*>(bits_ & ~kBorrowed); }
    void own() noexcept;
    void release() noexcept;

    // The Rep's address, its low bit marking borrowed bytes.
    std::uintptr_t bits_ = 0;
};

enum class PlistType : std::uint8_t { String, Integer, Real, Boolean, Date, Data, Uid, Array, Dictionary };

class PlistValue;
class PlistDictionary;
using PlistArray = std::vector<PlistValue>;

// One value of a property list. Copies are deep (texts and data are shared,
// since they never change); equality is structural, dictionaries comparing
// equal whatever the order of their keys.
class PlistValue {
  public:
    // An empty string.
    PlistValue() noexcept : type_(PlistType::String) { new (&payload_.bytes) PlistBytes(); }
    explicit PlistValue(PlistArray array);
    explicit PlistValue(PlistDictionary dictionary);

    static PlistValue fromString(std::string_view text);
    static PlistValue fromString(PlistBytes text);
    static PlistValue fromInteger(std::int64_t value);
    // Values above INT64_MAX keep their unsigned reading.
    static PlistValue fromUnsigned(std::uint64_t value);
    static PlistValue fromReal(double value);
    static PlistValue fromBool(bool value);
    // Seconds since 2001-01-01 00:00:00 UTC, with fraction.
    static PlistValue fromDate(double secondsSince2001);
    static PlistValue fromData(std::string_view bytes);
    static PlistValue fromData(PlistBytes bytes);
    static PlistValue fromUid(std::uint64_t value);

    PlistValue(const PlistValue& other);
    PlistValue(PlistValue&& other) noexcept;
    PlistValue& operator=(const PlistValue& other);
    PlistValue& operator=(PlistValue&& other) noexcept;
    ~PlistValue();

    PlistType type() const { return type_; }

    // Each accessor gives nothing when the value has another type.
    std::optional<std::string_view> string() const;
    // The integer when it fits int64.
    std::optional<std::int64_t> integer() const;
    // The integer when it is not negative.
    std::optional<std::uint64_t> unsignedInteger() const;
    // True for an integer above INT64_MAX.
    bool isLargeUnsigned() const { return type_ == PlistType::Integer && unsigned_; }
    std::optional<double> real() const;
    std::optional<bool> boolean() const;
    std::optional<double> date() const;
    std::optional<std::string_view> data() const;
    std::optional<std::uint64_t> uid() const;
    const PlistArray* array() const { return type_ == PlistType::Array ? payload_.array : nullptr; }
    PlistArray* array() { return type_ == PlistType::Array ? payload_.array : nullptr; }
    const PlistDictionary* dictionary() const {
        return type_ == PlistType::Dictionary ? payload_.dictionary : nullptr;
    }
    PlistDictionary* dictionary() { return type_ == PlistType::Dictionary ? payload_.dictionary : nullptr; }

    // The shared bytes of a string or data value; empty for other types.
    const PlistBytes* bytes() const {
        return type_ == PlistType::String || type_ == PlistType::Data ? &payload_.bytes : nullptr;
    }

    friend bool operator==(const PlistValue& a, const PlistValue& b);

  private:
    explicit PlistValue(PlistType type) noexcept : type_(type) { payload_.bits = 0; }
    void destroy() noexcept;
    void copyFrom(const PlistValue& other);
    void moveFrom(PlistValue& other) noexcept;

    friend class PlistArena;
    friend class PlistDictionary;

    // Takes over the other value as it is, borrowed bytes staying borrowed:
    // only for values that stay inside the same parsed dictionary.
    void relocate(PlistValue& other) noexcept;
    // Makes a parsed dictionary held under its parent's reference hold one of its own.
    void count() noexcept;
    template <typename Values>
    static void prefetchContainers(const Values& values) noexcept;

    PlistType type_;
    bool unsigned_ = false;
    union Payload {
        Payload() : bits(0) {}
        ~Payload() {}
        std::uint64_t bits;
        double number;
        PlistBytes bytes;
        PlistArray* array;
        PlistDictionary* dictionary;
    } payload_;
};

struct PlistDictionaryEntry;

// The memory of a dictionary's entry list: the heap's, or, for a dictionary
// read from a file, that of the read (see PlistArena), where the list lies
// beside the dictionary and goes with the rest of the read instead of on its
// own. A word before each list says which.
void* allocatePlistEntries(std::size_t bytes);
void freePlistEntries(void* entries, std::size_t bytes) noexcept;
bool plistEntriesInArena(const void* entries) noexcept;

template <typename T>
using PlistEntryAllocator = StatelessAllocator<T, allocatePlistEntries, freePlistEntries>;

// A dictionary with text keys, kept in the order they were added (the order of
// the file). Lookups are constant time however many keys it holds.
class PlistDictionary {
  public:
    using Entry = PlistDictionaryEntry;
    using Entries = std::vector<Entry, PlistEntryAllocator<Entry>>;

    PlistDictionary();
    PlistDictionary(const PlistDictionary& other);
    PlistDictionary(PlistDictionary&& other) noexcept;
    PlistDictionary& operator=(const PlistDictionary& other);
    PlistDictionary& operator=(PlistDictionary&& other) noexcept;
    ~PlistDictionary();

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    void reserve(std::size_t count);

    const PlistValue* find(std::string_view key) const;
    PlistValue* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Replaces the value of an existing key where it stands, or adds the key at the end.
    PlistValue& set(std::string_view key, PlistValue value);
    PlistValue& set(PlistBytes key, PlistValue value);
    // Adds the key at the end; false, with nothing changed, when the key exists.
    bool insert(PlistBytes key, PlistValue value);
    bool erase(std::string_view key);

    const Entries& entries() const { return entries_; }
    Entries::const_iterator begin() const;
    Entries::const_iterator end() const;
    // The value of the entry at `position` (in key order), for changes in place.
    PlistValue& valueAt(std::size_t position);

    friend bool operator==(const PlistDictionary& a, const PlistDictionary& b);

  private:
    friend class PlistArena;
    friend class PlistValue;

    std::size_t locate(std::string_view key) const;
    // Makes every borrowed key and text of this dictionary count on its own.
    void ownEntries() noexcept;
    void indexEntry(std::size_t position);
    void rebuildIndex();

    Entries entries_;
    // Open-addressing table of entry positions + 1 (0 is a free slot); only
    // dictionaries with many keys have one.
    std::vector<std::uint32_t> index_;
    // The parsed file's memory that borrowed keys and texts of this dictionary
    // live in (a counted reference), or none.
    PlistBlock* arena_ = nullptr;
    // The dictionary itself lives in that memory, so it keeps its arena_ until
    // it is destroyed.
    bool resident_ = false;
    // Whether a resident dictionary holds a reference of its own. One read as
    // the value of a parsed dictionary is held under its parent's reference,
    // until it is moved out.
    bool counted_ = false;
};

struct PlistDictionaryEntry {
    PlistBytes key;
    PlistValue value;
};

inline PlistDictionary::Entries::const_iterator PlistDictionary::begin() const {
    return entries_.begin();
}
inline PlistDictionary::Entries::const_iterator PlistDictionary::end() const {
    return entries_.end();
}
inline std::size_t PlistDictionary::size() const {
    return entries_.size();
}

// Seeded per process, so input cannot be shaped to collide.
std::uint64_t plistKeyHash(std::string_view bytes);

}  // namespace quorvane
