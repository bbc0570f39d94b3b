#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "Join/JoinedRecords.hpp"
#include "Popover/RecordTables.hpp"

namespace quorvane {

// One row of the popover's list: a folder or a bookmark of the model's
// tables, pointed at rather than copied (a bookmark copy copies its JSON).
class RowItem {
  public:
    static RowItem folder(const JoinedFolder& record) { return RowItem(&record, nullptr); }
    static RowItem bookmark(const JoinedBookmark& record) { return RowItem(nullptr, &record); }

    bool isFolder() const { return folder_ != nullptr; }
    bool isBookmark() const { return bookmark_ != nullptr; }
    const JoinedFolder* folder() const { return folder_; }
    const JoinedBookmark* bookmark() const { return bookmark_; }
    const SharedText& id() const { return folder_ != nullptr ? folder_->id : bookmark_->id; }
    // A copy as the join's mixed item, for callers that keep rows beyond the list.
    JoinedItem item() const { return folder_ != nullptr ? JoinedItem{*folder_} : JoinedItem{*bookmark_}; }

  private:
    RowItem(const JoinedFolder* folder, const JoinedBookmark* bookmark)
        : folder_(folder), bookmark_(bookmark) {}

    const JoinedFolder* folder_;
    const JoinedBookmark* bookmark_;
};

// Rows in display order together with the tables they point into, so the
// rows stay valid while the list is held, whatever the model publishes
// meanwhile. Copies share the rows.
class RowList {
  public:
    RowList() = default;
    RowList(FolderTable folders, BookmarkTable bookmarks, BookmarkSelection selection,
            std::vector<RowItem> rows)
        : folders_(std::move(folders)),
          bookmarks_(std::move(bookmarks)),
          selection_(std::move(selection)),
          rows_(std::make_shared<const std::vector<RowItem>>(std::move(rows))) {}

    const std::vector<RowItem>& items() const {
        return rows_ ? *rows_ : detail::emptyValue<std::vector<RowItem>>();
    }
    std::size_t size() const { return items().size(); }
    bool empty() const { return items().empty(); }
    const RowItem& operator[](std::size_t index) const { return items()[index]; }
    const RowItem& front() const { return items().front(); }
    const RowItem& back() const { return items().back(); }
    auto begin() const { return items().begin(); }
    auto end() const { return items().end(); }

  private:
    FolderTable folders_;
    BookmarkTable bookmarks_;
    BookmarkSelection selection_;
    std::shared_ptr<const std::vector<RowItem>> rows_;
};

// The ids of a list's rows in row order, read from the records the list holds:
// making one copies no id (a search may list a hundred thousand rows, and the
// keyboard asks for their ids at every step).
class RowIds {
  public:
    RowIds() = default;
    explicit RowIds(RowList rows) : rows_(std::move(rows)) {}

    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    const SharedText& operator[](std::size_t index) const { return rows_[index].id(); }
    const SharedText& front() const { return rows_.front().id(); }
    const SharedText& back() const { return rows_.back().id(); }

  private:
    RowList rows_;
};

}  // namespace quorvane
