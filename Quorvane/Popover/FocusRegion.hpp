#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane {

// Item ids of the folder-selector bar that are not folder ids.
inline constexpr std::string_view kHomeItemId = "__home__";  // also the stored home origin
inline constexpr std::string_view kOriginItemId = "__origin__";
inline constexpr std::string_view kBackItemId = "__back__";
inline constexpr std::string_view kStarItemId = "__star__";

// The regions Tab moves through, in Tab order.
enum class RegionKind : std::uint8_t { search, folderSelectorBar, list, gear };

// A row's secondary controls, in the order a row offers them.
enum class ListAction : std::uint8_t { star, gear };

std::string_view describe(RegionKind kind);
std::string_view describe(ListAction action);

// Where the popover's keyboard focus is. Ids compare as texts do everywhere
// in the model: canonically equivalent spellings are one id.
class FocusRegion {
  public:
    enum class Case : std::uint8_t { folderSelectorBar, list, listAction, search, gear };

    // The search field, where the focus starts.
    FocusRegion() = default;

    static FocusRegion folderSelectorBar(std::string itemId) {
        return FocusRegion(Case::folderSelectorBar, std::move(itemId), ListAction::star);
    }
    static FocusRegion list(std::string rowId) {
        return FocusRegion(Case::list, std::move(rowId), ListAction::star);
    }
    static FocusRegion listAction(std::string rowId, ListAction action) {
        return FocusRegion(Case::listAction, std::move(rowId), action);
    }
    static FocusRegion search() { return FocusRegion(); }
    static FocusRegion gear() { return FocusRegion(Case::gear, {}, ListAction::star); }

    Case kind() const { return case_; }
    bool is(Case c) const { return case_ == c; }
    RegionKind region() const;

    // The bar item's id; empty unless the focus is on the bar.
    const std::string& itemId() const;
    // The row's id for `list` and `listAction`; empty otherwise.
    const std::string& rowId() const;
    // The control of a `listAction`; nothing otherwise.
    std::optional<ListAction> action() const;

    // The case and its payload, e.g. listAction("f1", star), for logs and tests.
    std::string describe() const;

    friend bool operator==(const FocusRegion& a, const FocusRegion& b);

  private:
    FocusRegion(Case c, std::string id, ListAction action) : case_(c), id_(std::move(id)), action_(action) {}

    Case case_ = Case::search;
    std::string id_;
    ListAction action_ = ListAction::star;
};

// Hashes consistently with FocusRegion's equality.
struct FocusRegionHash {
    std::size_t operator()(const FocusRegion& focus) const;
};

// Which rows the list shows.
class ListMode {
  public:
    enum class Case : std::uint8_t { starred, folder, home, search };

    ListMode() = default;  // home

    static ListMode starred(std::string folderId) { return ListMode(Case::starred, std::move(folderId)); }
    static ListMode folder(std::string folderId) { return ListMode(Case::folder, std::move(folderId)); }
    static ListMode home() { return ListMode(); }
    static ListMode search() { return ListMode(Case::search, {}); }

    Case kind() const { return case_; }
    bool is(Case c) const { return case_ == c; }
    // The folder of `starred` and `folder`; empty otherwise.
    const std::string& folderId() const { return folderId_; }

    std::string describe() const;

    friend bool operator==(const ListMode& a, const ListMode& b);

  private:
    ListMode(Case c, std::string folderId) : case_(c), folderId_(std::move(folderId)) {}

    Case case_ = Case::home;
    std::string folderId_;
};

}  // namespace quorvane
