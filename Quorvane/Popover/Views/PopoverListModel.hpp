#pragma once

#include <QAbstractListModel>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "Popover/FocusRegion.hpp"
#include "Popover/ListRowSnapshot.hpp"
#include "Popover/RowList.hpp"

namespace quorvane {

// The list's rows as Qt's item views see them: the items of the model's
// list, held as the model gave them, each row made by the source only when it
// is drawn. A search may list a hundred thousand rows of which a score are on
// the screen, so nothing here costs more per row than comparing its item with
// the last list's and counting its height.
//
// A new list in the same mode changes only what differs, so the view keeps
// its scroll offset and repaints only the rows that changed; a new list mode
// starts afresh.
class PopoverListModel final : public QAbstractListModel {
    Q_OBJECT
  public:
    // `source` must outlive the model.
    explicit PopoverListModel(const RowSource& source, QObject* parent = nullptr);

    // Takes the rows of `mode`. In another mode than the last, the model is
    // reset. In the same mode, the rows kept at the start and the end (same
    // kind and id) stay, the middle is removed and inserted, and each run of
    // kept rows made already whose row changed is reported by one dataChanged;
    // rows whose caption line came or went are reported by captionsChanged.
    void apply(RowList rows, const ListMode& mode);

    // The row at `index`, made at the first call. The reference holds until
    // the next apply() or dropRowsOutside().
    const ListRowSnapshot& row(int index) const;
    const RowItem& item(int index) const { return list_[listIndex(index)]; }
    const SharedText& id(int index) const { return item(index).id(); }
    // Whether the row has a breadcrumb line under its title.
    bool hasCaption(int index) const;
    // The number of rows with a caption line before `index` (at most rowCount()).
    int captionsBefore(int index) const;
    // Forgets the rows made outside [first, last]: those the view no longer shows.
    void dropRowsOutside(int first, int last);
    // The rows made and held now, for the tests of what the list makes.
    std::size_t rowsMade() const { return made_.size(); }

    int rowCount(const QModelIndex& parent = {}) const override;
    // The title, for accessibility and the views' generic code.
    QVariant data(const QModelIndex& index, int role) const override;

  Q_SIGNALS:
    // Rows kept by an apply() gained or lost their caption line: their heights changed.
    void captionsChanged();

  private:
    // Where row `index` is in the list held, past the removed middle while there is one.
    std::size_t listIndex(int index) const {
        const auto at = static_cast<std::size_t>(index);
        return gap_ && at >= gap_->at ? at + gap_->size : at;
    }
    // The made rows of [from, end) move by `shift`; those of [from + shift, from) go when it is negative.
    void shiftMade(int from, int shift);

    const RowSource& source_;
    // The rows, pointing into the records the list holds.
    RowList list_;
    // Between the removal of the last list's middle and the insertion of the
    // new one, the rows are the last list's without [at, at + size).
    struct Gap {
        std::size_t at = 0;
        std::size_t size = 0;
    };
    std::optional<Gap> gap_;
    // Entry i counts the caption lines of the held list's rows [0, i); empty when there is none.
    std::vector<std::uint32_t> captionsBefore_;
    std::optional<ListMode> mode_;
    mutable std::map<int, ListRowSnapshot> made_;
};

}  // namespace quorvane
