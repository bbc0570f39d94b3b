/*
 * Presents a RowList to Qt's item views, mapping view rows to list items and building each row's
 * snapshot from the source only when asked, cached in made_. apply() resets the model when the
 * mode changes. Otherwise it keeps the common prefix and suffix, removes the old middle, then
 * inserts the new one. While the gap is set, rowCount() and listIndex() show the old list without
 * its removed middle. captionsBefore_ holds running caption counts, so row heights and offsets
 * cost one lookup.
 */
#include "Popover/Views/PopoverListModel.hpp"

#include <algorithm>

#include "Popover/Views/RowGeometry.hpp"

namespace quorvane {
namespace {

// The same row: the same record, or one of the same kind and id.
bool sameRow(const RowItem& a, const RowItem& b) {
    // Equal records settle it at once; otherwise rows of the same kind with the same id still
    // match.
    if (a.folder() == b.folder() && a.bookmark() == b.bookmark()) {
        return true;
    }
    return a.isFolder() == b.isFolder() && a.id() == b.id();
}

int asInt(std::size_t value) {
    return static_cast<int>(value);
}

// The running count of the rows' caption lines, empty when there is none.
std::vector<std::uint32_t> countCaptions(const RowSource& source, const RowList& rows, const ListMode& mode) {
    // One flag per row from the source; the running sums below add these flags.
    std::vector<std::uint8_t> captions;
    captions.reserve(rows.size());
    source.captions(rows.items(), mode, captions);
    std::vector<std::uint32_t> before;
    // With no flag equal to 1 the result stays empty, and captioned() then reports no captions.
    if (std::find(captions.begin(), captions.end(), 1) == captions.end()) {
        return before;
    }
    before.resize(captions.size() + 1);
    std::uint32_t count = 0;
    // Example: flags {0,1,1} give {0,0,1,2}, the last entry being the total.
    for (std::size_t index = 0; index < captions.size(); ++index) {
        before[index] = count;
        count += captions[index];
    }
    before.back() = count;
    return before;
}

bool captioned(const std::vector<std::uint32_t>& before, std::size_t index) {
    // A row has a caption when the running count steps past it; index must be below the flag
    // count.
    return !before.empty() && before[index + 1] != before[index];
}

}  // namespace

PopoverListModel::PopoverListModel(const RowSource& source, QObject* parent)
    : QAbstractListModel(parent), source_(source) {}

void PopoverListModel::apply(RowList rows, const ListMode& mode) {
    std::vector<std::uint32_t> captions = countCaptions(source_, rows, mode);
    // The first apply, or a new mode, resets everything and forgets every made row.
    if (!mode_ || !(*mode_ == mode)) {
        beginResetModel();
        list_ = std::move(rows);
        captionsBefore_ = std::move(captions);
        made_.clear();
        mode_ = mode;
        endResetModel();
        return;
    }

    const std::size_t oldCount = list_.size();
    const std::size_t newCount = rows.size();
    std::size_t prefix = 0;
    while (prefix < oldCount && prefix < newCount && sameRow(list_[prefix], rows[prefix])) {
        ++prefix;
    }
    std::size_t suffix = 0;
    // The suffix stops before the prefix, so no row counts twice: old A B C D and new A X D give
    // prefix 1, suffix 1, two removed, one inserted.
    while (suffix < oldCount - prefix && suffix < newCount - prefix &&
           sameRow(list_[oldCount - 1 - suffix], rows[newCount - 1 - suffix])) {
        ++suffix;
    }
    bool keptCaptionsChanged = false;
    for (std::size_t index = 0; index < prefix && !keptCaptionsChanged; ++index) {
        keptCaptionsChanged = captioned(captionsBefore_, index) != captioned(captions, index);
    }
    for (std::size_t back = 1; back <= suffix && !keptCaptionsChanged; ++back) {
        keptCaptionsChanged = captioned(captionsBefore_, oldCount - back) != captioned(captions, newCount - back);
    }

    const std::size_t removed = oldCount - prefix - suffix;
    const std::size_t inserted = newCount - prefix - suffix;
    if (removed > 0) {
        beginRemoveRows({}, asInt(prefix), asInt(prefix + removed - 1));
        // From here rowCount() and item() skip the removed middle, so the remove signals see a
        // consistent list.
        gap_ = Gap{prefix, removed};
        shiftMade(asInt(prefix + removed), -asInt(removed));
        endRemoveRows();
    }
    // The kept rows take the new list's records, the same rows by their ids.
    if (inserted > 0) {
        beginInsertRows({}, asInt(prefix), asInt(prefix + inserted - 1));
    }
    // Swapped in only after beginInsertRows, so the view sees the old count until insertion is
    // announced.
    list_ = std::move(rows);
    gap_.reset();
    captionsBefore_ = std::move(captions);
    if (inserted > 0) {
        shiftMade(asInt(prefix), asInt(inserted));
        endInsertRows();
    }
    if (keptCaptionsChanged) {
        Q_EMIT captionsChanged();
    }

    // Only rows made already can be on the screen; the others are made anew
    // when they are drawn.
    std::vector<int> changed;
    // made_ keys are already shifted to new positions, so each cached row is rebuilt from the new
    // list.
    for (auto& [index, made] : made_) {
        ListRowSnapshot now = source_.row(item(index), mode);
        if (!(now == made)) {
            made = std::move(now);
            changed.push_back(index);
        }
    }
    // Indexes come sorted from the map; runs such as {3,4,5,9} give dataChanged(3,5) and
    // dataChanged(9,9).
    for (std::size_t first = 0; first < changed.size();) {
        std::size_t last = first;
        while (last + 1 < changed.size() && changed[last + 1] == changed[last] + 1) {
            ++last;
        }
        Q_EMIT dataChanged(index(changed[first]), index(changed[last]));
        first = last + 1;
    }
}

const ListRowSnapshot& PopoverListModel::row(int index) const {
    auto found = made_.find(index);
    if (found == made_.end()) {
        // Relies on mode_ set by an earlier apply().
        found = made_.emplace(index, source_.row(item(index), *mode_)).first;
    }
    return found->second;
}

bool PopoverListModel::hasCaption(int index) const {
    return captioned(captionsBefore_, listIndex(index));
}

int PopoverListModel::captionsBefore(int index) const {
    if (captionsBefore_.empty() || index <= 0) {
        return 0;
    }
    // Example: gap at 2 of size 3 and index 4 give list position 7, minus the gap's captions
    // below.
    const std::size_t at = listIndex(std::min(index, rowCount()));
    std::uint32_t count = captionsBefore_[at];
    if (gap_ && at > gap_->at) {
        count -= captionsBefore_[gap_->at + gap_->size] - captionsBefore_[gap_->at];
    }
    return static_cast<int>(count);
}

void PopoverListModel::dropRowsOutside(int first, int last) {
    std::erase_if(made_, [first, last](const auto& entry) { return entry.first < first || entry.first > last; });
}

void PopoverListModel::shiftMade(int from, int shift) {
    if (made_.empty()) {
        return;
    }
    std::map<int, ListRowSnapshot> moved;
    for (auto& [index, made] : made_) {
        if (index >= from) {
            // With from 5 and shift -2, rows 3 and 4 are dropped and row 6 becomes 4.
            moved.emplace(index + shift, std::move(made));
        } else if (shift >= 0 || index < from + shift) {
            moved.emplace(index, std::move(made));
        }
    }
    made_.swap(moved);
}

int PopoverListModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) {
        return 0;
    }
    // The gap's rows are hidden until the insertion ends.
    return asInt(list_.size() - (gap_ ? gap_->size : 0));
}

QVariant PopoverListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() ||
        (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)) {
        return {};
    }
    // Not kept: readers of every title (accessibility) would keep every row.
    if (auto found = made_.find(index.row()); found != made_.end()) {
        return RowPainting::text(found->second.title.view());
    }
    // Built here and not cached.
    return RowPainting::text(source_.row(item(index.row()), *mode_).title.view());
}

}  // namespace quorvane
