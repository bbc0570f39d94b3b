/*
 * Implements the focus and list-mode value types: descriptions for logs and tests, accessors that
 * expose the stored id only for the cases that carry one, and equality and hashing that compare
 * ids canonically through textEquals and TextKeyHash. Every switch covers all cases, so its
 * trailing fallback return is reached only for an out-of-range enum value.
 */
#include "Popover/FocusRegion.hpp"

#include "Join/TextKey.hpp"
#include "Platform/Text.hpp"

namespace quorvane {

namespace {

// Shared empty string the accessors return by reference for cases without an id, so they never
// hand out a reference to a temporary.
const std::string kNoId;

// Wraps the text in double quotes and puts a backslash before each quote or backslash, so the id
// f"1 describes as "f\"1".
std::string quoted(std::string_view text) {
    std::string result;
    result.reserve(text.size() + 2);
    result += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            result += '\\';
        }
        result += c;
    }
    result += '"';
    return result;
}

}  // namespace

std::string_view describe(RegionKind kind) {
    switch (kind) {
        case RegionKind::search:
            return "search";
        case RegionKind::folderSelectorBar:
            return "folderSelectorBar";
        case RegionKind::list:
            return "list";
        case RegionKind::gear:
            return "gear";
    }
    return "?";
}

std::string_view describe(ListAction action) {
    switch (action) {
        case ListAction::star:
            return "star";
        case ListAction::gear:
            return "gear";
    }
    return "?";
}

RegionKind FocusRegion::region() const {
    switch (case_) {
        case Case::folderSelectorBar:
            return RegionKind::folderSelectorBar;
        case Case::list:
        case Case::listAction:
            return RegionKind::list;
        case Case::search:
            return RegionKind::search;
        case Case::gear:
            return RegionKind::gear;
    }
    return RegionKind::search;
}

const std::string& FocusRegion::itemId() const {
    // A gear or search focus also has an id_ (empty), but only the bar case exposes it here.
    return case_ == Case::folderSelectorBar ? id_ : kNoId;
}

const std::string& FocusRegion::rowId() const {
    return case_ == Case::list || case_ == Case::listAction ? id_ : kNoId;
}

std::optional<ListAction> FocusRegion::action() const {
    if (case_ == Case::listAction) {
        return action_;
    }
    return std::nullopt;
}

std::string FocusRegion::describe() const {
    switch (case_) {
        case Case::folderSelectorBar:
            return "folderSelectorBar(" + quoted(id_) + ")";
        case Case::list:
            return "list(" + quoted(id_) + ")";
        case Case::listAction:
            // The free function is qualified because the member describe would otherwise hide it
            // in unqualified lookup.
            return "listAction(" + quoted(id_) + ", " + std::string(quorvane::describe(action_)) + ")";
        case Case::search:
            return "search";
        case Case::gear:
            return "gear";
    }
    return "?";
}

bool operator==(const FocusRegion& a, const FocusRegion& b) {
    if (a.case_ != b.case_) {
        return false;
    }
    switch (a.case_) {
        case FocusRegion::Case::folderSelectorBar:
        case FocusRegion::Case::list:
            // action_ is ignored for these cases and counts only for listAction.
            return textEquals(a.id_, b.id_);
        case FocusRegion::Case::listAction:
            return a.action_ == b.action_ && textEquals(a.id_, b.id_);
        case FocusRegion::Case::search:
        case FocusRegion::Case::gear:
            return true;
    }
    return false;
}

std::size_t FocusRegionHash::operator()(const FocusRegion& focus) const {
    // The case is multiplied by a large odd constant so that the same id in different cases hashes
    // apart. Each case then mixes in only the fields its equality compares, which keeps
    // canonically equal regions on equal hashes wherever TextKeyHash agrees with textEquals.
    std::size_t hash = static_cast<std::size_t>(focus.kind()) * 0x9E3779B97F4A7C15ULL;
    switch (focus.kind()) {
        case FocusRegion::Case::folderSelectorBar:
            return hash ^ TextKeyHash {}(focus.itemId());
        case FocusRegion::Case::list:
            return hash ^ TextKeyHash {}(focus.rowId());
        case FocusRegion::Case::listAction:
            // The action is offset by one so that star, whose value is 0, still changes the hash.
            return hash ^ TextKeyHash {}(focus.rowId()) ^ (static_cast<std::size_t>(*focus.action()) + 1);
        case FocusRegion::Case::search:
        case FocusRegion::Case::gear:
            return hash;
    }
    return hash;
}

std::string ListMode::describe() const {
    switch (case_) {
        case Case::starred:
            return "starred(" + quoted(folderId_) + ")";
        case Case::folder:
            return "folder(" + quoted(folderId_) + ")";
        case Case::home:
            return "home";
        case Case::search:
            return "search";
    }
    return "?";
}

bool operator==(const ListMode& a, const ListMode& b) {
    if (a.case_ != b.case_) {
        return false;
    }
    // folderId_ is compared for every case; home and search are always built with it empty, so it
    // only separates starred and folder values.
    return textEquals(a.folderId_, b.folderId_);
}

}  // namespace quorvane
