#pragma once

#include <QAbstractListModel>

#include <optional>
#include <vector>

#include "Popover/FocusRegion.hpp"
#include "Popover/ListRowSnapshot.hpp"

namespace quorvane {

// The list's rows as Qt's item views see them: one snapshot per row. A new
// set of rows in the same list mode changes only what differs, so the view
// keeps its scroll offset and repaints only the rows that changed; a new
// list mode starts afresh.
class PopoverListModel final : public QAbstractListModel {
    Q_OBJECT
  public:
    using QAbstractListModel::QAbstractListModel;

    // Takes the rows of `mode`. In another mode than the last, the model is
    // reset. In the same mode, the rows kept at the start and the end (same
    // id and kind) stay, the middle is removed and inserted, and each run of
    // kept rows whose snapshot changed is reported by one dataChanged.
    void apply(std::vector<ListRowSnapshot> rows, const ListMode& mode);

    const std::vector<ListRowSnapshot>& rows() const { return rows_; }
    const ListRowSnapshot& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }

    int rowCount(const QModelIndex& parent = {}) const override;
    // The title, for accessibility and the views' generic code.
    QVariant data(const QModelIndex& index, int role) const override;

  private:
    std::vector<ListRowSnapshot> rows_;
    std::optional<ListMode> mode_;
};

}  // namespace quorvane
