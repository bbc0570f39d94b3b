#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Join/SharedText.hpp"
#include "Popover/FocusRegion.hpp"
#include "Popover/RowList.hpp"

namespace quorvane {

class PopoverViewModel;

// Everything one row of the popover's list draws, fixed when the rows are
// read: two snapshots that compare equal draw the same row, whatever else the
// records behind them hold. Focus and hover are not part of it; the list
// looks them up as it paints.
struct ListRowSnapshot {
    enum class Kind : std::uint8_t { bookmark, folder };

    Kind kind = Kind::bookmark;
    SharedText id;
    // The bookmark's name (its URL when the name is empty), or the folder's
    // shown name (a device label in the home list).
    SharedText title;
    // Bookmark: the favicon's key.
    SharedText url;
    // Bookmark: the folder's name under the title, in search results only.
    std::optional<std::string> breadcrumb;
    // Bookmark: the folder context the gear hands to the options page.
    std::optional<std::string> parentFolderId;
    // Bookmark: the cloud badge; folder: the cloud folder icon.
    bool fromCloudDevice = false;
    // Bookmark: the badge's help text; folder: the icon's help text.
    std::string iconTooltip;
    // Folder: the row button's help text.
    std::string rowTooltip;
    bool starred = false;
    std::int64_t itemCount = 0;

    bool isFolder() const { return kind == Kind::folder; }

    friend bool operator==(const ListRowSnapshot&, const ListRowSnapshot&) = default;
};

// The folder a bookmark row passes on to the options page: none in a starred
// origin and at home, the folder shown while navigating (unless it is home),
// the bookmark's first folder in search results.
std::optional<std::string> currentFolderId(const JoinedBookmark& bookmark, const ListMode& mode);

// What the row of `item` shows in `mode`.
ListRowSnapshot rowContent(const PopoverViewModel& model, const RowItem& item, const ListMode& mode);

// Where the list's rows come from: each row made when it is drawn, and which
// rows have a caption line under the title told for all of them at once,
// without making them (the rows' heights, for a list of any length).
class RowSource {
  public:
    virtual ~RowSource() = default;
    virtual ListRowSnapshot row(const RowItem& item, const ListMode& mode) const = 0;
    // Appends to `into`, per item, 1 when its row has a breadcrumb and 0 when not.
    virtual void captions(std::span<const RowItem> items, const ListMode& mode,
                          std::vector<std::uint8_t>& into) const = 0;
};

// The rows as the model shows them now.
class ModelRowSource final : public RowSource {
  public:
    explicit ModelRowSource(const PopoverViewModel& model) : model_(model) {}
    ListRowSnapshot row(const RowItem& item, const ListMode& mode) const override {
        return rowContent(model_, item, mode);
    }
    void captions(std::span<const RowItem> items, const ListMode& mode,
                  std::vector<std::uint8_t>& into) const override;

  private:
    // Whether each bookmark of the model's table has a breadcrumb in search
    // results, by the record's place in the table: worked out once for the
    // tables, so that every keystroke after the first costs a byte per result
    // rather than a visit to each record. Watches the tables without keeping
    // them.
    struct CaptionTable {
        std::weak_ptr<const std::vector<JoinedBookmark>> bookmarks;
        std::weak_ptr<const std::vector<JoinedFolder>> folders;
        const JoinedBookmark* first = nullptr;  // where `captioned` begins
        std::vector<std::uint8_t> captioned;
    };
    const CaptionTable& captionTable() const;

    const PopoverViewModel& model_;
    mutable CaptionTable table_;
};

}  // namespace quorvane
