#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "Join/JoinedRecords.hpp"
#include "Join/SafariJoinAdapter.hpp"
#include "Join/TextKey.hpp"
#include "Platform/BackgroundRelease.hpp"

namespace quorvane {

namespace detail {

// Frees a large immutable value on the release thread once its last holder
// lets go, so that replacing the popover's data never pays for freeing the
// previous data on the main thread, and hands the freed pages back after.
template <typename T>
std::shared_ptr<const T> releasedInBackground(T value) {
    return std::shared_ptr<const T>(new T(std::move(value)),
                                    [](const T* held) { releaseInBackground(std::unique_ptr<const T>(held)); });
}

template <typename T>
const T& emptyValue() {
    static const T empty{};
    return empty;
}

// What an element of a shared list or table holds outside itself, for the memory report.
inline void countElementBytes(const SharedText& text, HeldBytes& into) {
    countHeldBytes(text, into);
}
inline void countElementBytes(const ChildRef& child, HeldBytes& into) {
    countHeldBytes(child, into);
}
template <typename Element>
void countElementBytes(const std::vector<Element>& elements, HeldBytes& into) {
    into.vector(elements);
    for (const Element& element : elements) {
        countElementBytes(element, into);
    }
}

}  // namespace detail

// Records by id over one immutable list. Copies share the list; a copy with
// one record replaced shares it too and keeps only the replacement. Ids
// compare canonically; when two records share an id the first one counts.
// A table may be read on any thread while it is held.
template <typename Record>
class RecordTable {
  public:
    RecordTable() = default;

    static RecordTable build(std::vector<Record> records) {
        Storage storage;
        storage.records = std::move(records);
        storage.indexById.reserve(storage.records.size());
        for (std::size_t position = 0; position < storage.records.size(); ++position) {
            if (!storage.indexById.emplace(storage.records[position].id, static_cast<std::uint32_t>(position))
                     .second) {
                storage.hasDuplicates = true;
            }
        }
        RecordTable table;
        table.storage_ = detail::releasedInBackground(std::move(storage));
        return table;
    }

    // The record with the id, or null.
    const Record* find(std::string_view id) const {
        if (!storage_) {
            return nullptr;
        }
        auto found = storage_->indexById.find(id);
        if (found == storage_->indexById.end()) {
            return nullptr;
        }
        return at(found->second);
    }
    bool contains(std::string_view id) const { return find(id) != nullptr; }

    // The number of distinct ids.
    std::size_t size() const { return storage_ ? storage_->indexById.size() : 0; }
    bool empty() const { return size() == 0; }

    // Calls `visit` with every record, each id once, in the order given to build().
    template <typename Visit>
    void forEach(Visit&& visit) const {
        if (!storage_) {
            return;
        }
        const auto& records = storage_->records;
        for (std::size_t position = 0; position < records.size(); ++position) {
            if (storage_->hasDuplicates &&
                storage_->indexById.find(records[position].id)->second != position) {
                continue;
            }
            visit(*at(static_cast<std::uint32_t>(position)));
        }
    }

    // This table with the record of `replacement`'s id replaced; unchanged when
    // the id is not in it. No other record is copied.
    RecordTable replacing(Record replacement) const {
        if (!storage_) {
            return *this;
        }
        auto found = storage_->indexById.find(std::string_view(replacement.id));
        if (found == storage_->indexById.end()) {
            return *this;
        }
        auto overrides = overrides_ ? *overrides_ : Overrides{};
        bool replaced = false;
        for (auto& entry : overrides) {
            if (entry.first == found->second) {
                entry.second = std::move(replacement);
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            overrides.emplace_back(found->second, std::move(replacement));
        }
        RecordTable table;
        table.storage_ = storage_;
        table.overrides_ = std::make_shared<const Overrides>(std::move(overrides));
        return table;
    }

    // The list given to build(), shared with the table (replacements aside).
    std::shared_ptr<const std::vector<Record>> sharedRecords() const {
        if (!storage_) {
            return std::make_shared<const std::vector<Record>>();
        }
        return std::shared_ptr<const std::vector<Record>>(storage_, &storage_->records);
    }

    // For the memory report, each list once however many tables share it:
    // the records with what they hold, and the table by id.
    void countRecordBytes(HeldBytes& into) const {
        if (storage_ && into.firstVisit(&storage_->records)) {
            into.vector(storage_->records);
            for (const Record& record : storage_->records) {
                countHeldBytes(record, into);
            }
        }
        if (overrides_ && into.firstVisit(overrides_.get())) {
            into.vector(*overrides_);
            for (const auto& entry : *overrides_) {
                countHeldBytes(entry.second, into);
            }
        }
    }
    void countIndexBytes(HeldBytes& into) const {
        if (storage_ && into.firstVisit(&storage_->indexById)) {
            into.flatTable(storage_->indexById);
        }
    }

    // Whether both share the same list and replacements (a cheap identity test).
    bool sharesStorageWith(const RecordTable& other) const { return storage_ == other.storage_; }

  private:
    struct Storage {
        std::vector<Record> records;
        SharedTextMap<std::uint32_t> indexById;
        bool hasDuplicates = false;
    };
    using Overrides = std::vector<std::pair<std::uint32_t, Record>>;

    const Record* at(std::uint32_t position) const {
        if (overrides_) {
            for (const auto& entry : *overrides_) {
                if (entry.first == position) {
                    return &entry.second;
                }
            }
        }
        return &storage_->records[position];
    }

    std::shared_ptr<const Storage> storage_;
    std::shared_ptr<const Overrides> overrides_;
};

using FolderTable = RecordTable<JoinedFolder>;
using BookmarkTable = RecordTable<JoinedBookmark>;

// A read-only list shared by its copies.
template <typename Element>
class SharedList {
  public:
    SharedList() = default;
    explicit SharedList(std::vector<Element> elements)
        : elements_(detail::releasedInBackground(std::move(elements))) {}

    const std::vector<Element>& elements() const {
        return elements_ ? *elements_ : detail::emptyValue<std::vector<Element>>();
    }
    std::size_t size() const { return elements().size(); }
    bool empty() const { return elements().empty(); }
    const Element& operator[](std::size_t index) const { return elements()[index]; }
    auto begin() const { return elements().begin(); }
    auto end() const { return elements().end(); }

    // For the memory report; once however many copies share the list.
    void countHeldBytes(HeldBytes& into) const {
        if (elements_ && into.firstVisit(elements_.get())) {
            detail::countElementBytes(*elements_, into);
        }
    }

  private:
    std::shared_ptr<const std::vector<Element>> elements_;
};

// Some of the bookmarks of a table, in table order, sharing its records.
class BookmarkSelection {
  public:
    BookmarkSelection() = default;
    BookmarkSelection(std::shared_ptr<const std::vector<JoinedBookmark>> records,
                      std::vector<std::uint32_t> positions)
        : records_(std::move(records)), positions_(detail::releasedInBackground(std::move(positions))) {}

    std::size_t size() const { return positions_ ? positions_->size() : 0; }
    bool empty() const { return size() == 0; }
    const JoinedBookmark& operator[](std::size_t index) const { return (*records_)[(*positions_)[index]]; }
    template <typename Visit>
    void forEach(Visit&& visit) const {
        for (std::size_t index = 0; index < size(); ++index) {
            visit((*this)[index]);
        }
    }

    // For the memory report: the positions (the records are the table's).
    void countHeldBytes(HeldBytes& into) const {
        if (positions_ && into.firstVisit(positions_.get())) {
            into.vector(*positions_);
        }
    }

  private:
    std::shared_ptr<const std::vector<JoinedBookmark>> records_;
    std::shared_ptr<const std::vector<std::uint32_t>> positions_;
};

// A read-only map by id shared by its copies.
template <typename Value>
class SharedTextTable {
  public:
    using Map = SharedTextMap<Value>;

    SharedTextTable() = default;
    explicit SharedTextTable(Map map) : map_(detail::releasedInBackground(std::move(map))) {}

    const Map& map() const { return map_ ? *map_ : detail::emptyValue<Map>(); }
    // The value under the id, or null.
    const Value* find(std::string_view id) const {
        const Map& entries = map();
        auto found = entries.find(id);
        return found == entries.end() ? nullptr : &found->second;
    }
    std::size_t size() const { return map().size(); }
    bool empty() const { return map().empty(); }

    // For the memory report; once however many copies share the map.
    void countHeldBytes(HeldBytes& into) const {
        if (map_ && into.firstVisit(map_.get())) {
            into.flatTable(*map_);
            for (const auto& [key, value] : *map_) {
                detail::countElementBytes(key, into);
                detail::countElementBytes(value, into);
            }
        }
    }

  private:
    std::shared_ptr<const Map> map_;
};

// Folder id -> its ordered children (folders and bookmarks).
using ChildRefTable = SharedTextTable<std::vector<ChildRef>>;
// Parent folder id -> the ids of its child folders, in join order.
using ChildFolderIdTable = SharedTextTable<std::vector<SharedText>>;

}  // namespace quorvane
