#include "Popover/Views/PopoverListModel.hpp"

#include <algorithm>

#include "Popover/Views/RowGeometry.hpp"

namespace quorvane {
namespace {

bool sameRow(const ListRowSnapshot& a, const ListRowSnapshot& b) {
    return a.kind == b.kind && a.id == b.id;
}

int asInt(std::size_t value) {
    return static_cast<int>(value);
}

}  // namespace

void PopoverListModel::apply(std::vector<ListRowSnapshot> rows, const ListMode& mode) {
    if (!mode_ || !(*mode_ == mode)) {
        beginResetModel();
        rows_ = std::move(rows);
        mode_ = mode;
        endResetModel();
        return;
    }
    const std::size_t oldCount = rows_.size();
    const std::size_t newCount = rows.size();
    std::size_t prefix = 0;
    while (prefix < oldCount && prefix < newCount && sameRow(rows_[prefix], rows[prefix])) {
        ++prefix;
    }
    std::size_t suffix = 0;
    while (suffix < oldCount - prefix && suffix < newCount - prefix &&
           sameRow(rows_[oldCount - 1 - suffix], rows[newCount - 1 - suffix])) {
        ++suffix;
    }

    // Which kept rows draw differently, in the new numbering.
    std::vector<bool> changed(newCount, false);
    for (std::size_t i = 0; i < prefix; ++i) {
        changed[i] = !(rows_[i] == rows[i]);
    }
    for (std::size_t k = 0; k < suffix; ++k) {
        changed[newCount - 1 - k] = !(rows_[oldCount - 1 - k] == rows[newCount - 1 - k]);
    }

    const std::size_t removed = oldCount - prefix - suffix;
    const std::size_t inserted = newCount - prefix - suffix;
    if (removed > 0) {
        beginRemoveRows({}, asInt(prefix), asInt(prefix + removed - 1));
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(prefix),
                    rows_.begin() + static_cast<std::ptrdiff_t>(prefix + removed));
        endRemoveRows();
    }
    if (inserted > 0) {
        beginInsertRows({}, asInt(prefix), asInt(prefix + inserted - 1));
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(prefix),
                     std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(prefix)),
                     std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(prefix + inserted)));
        endInsertRows();
    }
    for (std::size_t i = 0; i < newCount; ++i) {
        if (changed[i]) {
            rows_[i] = std::move(rows[i]);
        }
    }
    for (std::size_t first = 0; first < newCount;) {
        if (!changed[first]) {
            ++first;
            continue;
        }
        std::size_t last = first;
        while (last + 1 < newCount && changed[last + 1]) {
            ++last;
        }
        Q_EMIT dataChanged(index(asInt(first)), index(asInt(last)));
        first = last + 1;
    }
}

int PopoverListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : asInt(rows_.size());
}

QVariant PopoverListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() ||
        (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)) {
        return {};
    }
    return RowPainting::text(row(index.row()).title.view());
}

}  // namespace quorvane
