#pragma once

#include <QListView>
#include <QPointF>

#include <optional>
#include <string>
#include <vector>

#include "Popover/PopoverViewModel.hpp"
#include "Popover/Published.hpp"
#include "Popover/Views/PerTurnUpdate.hpp"
#include "Popover/Views/PopoverListModel.hpp"
#include "Popover/Views/PopoverRowDelegate.hpp"
#include "Popover/Views/PopoverView.hpp"

namespace quorvane {

// The scrolling list of rows of the model's current list mode: the list focus
// target of the popover. It reads the model once per event-loop turn: new
// rows go to its list model (a new mode resets, the same mode changes only
// what differs), and a focus change repaints the two rows concerned and,
// for a row, scrolls it into view. A click gives the row the focus and then
// activates it through the model; the row's controls act on their own.
//
// Rows have one of two heights (a caption line makes a row taller), and the
// list lays them out itself from the count of captions before each row:
// finding a row, its place or the list's height costs the same for a
// hundred thousand rows as for ten, and only the rows on the screen are made.
class PopoverListView final : public QListView {
    Q_OBJECT
  public:
    static constexpr int kRowHeight = RowMetrics::kHeight;

    PopoverListView(PopoverViewModel& model, PopoverViewContext& context, QWidget* parent = nullptr);
    ~PopoverListView() override;

    PopoverListModel& listModel() { return rows_; }
    PopoverRowDelegate& rowDelegate() { return *delegate_; }

    // The tap of a row: focus on it (unless there already), then the model's activation.
    void handleRowTap(const std::string& rowId);

    QRect visualRect(const QModelIndex& index) const override;
    QModelIndex indexAt(const QPoint& point) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    void doItemsLayout() override;

  protected:
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void setSelection(const QRect&, QItemSelectionModel::SelectionFlags) override {}
    QRegion visualRegionForSelection(const QItemSelection&) const override { return {}; }
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyboardSearch(const QString& search) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void applyScrollBarLook();
    // What a press or the pointer is over.
    struct Target {
        int row = -1;
        RowArea area = RowArea::none;
        friend bool operator==(const Target&, const Target&) = default;
    };

    void arm();
    void evaluate();
    // Where row `row` starts in the list's content, and how tall it is.
    int rowTop(int row) const;
    int rowHeight(int row) const;
    // The row that holds content coordinate `y`, or -1 past the last row.
    int rowAtContent(int y) const;
    // The rows on the screen now: [first, last], empty when first > last.
    std::pair<int, int> shownRows() const;
    // The rows moved: the scroll range, the pointer, a whole repaint.
    void relayout();
    void repaintRowsOf(const FocusRegion& focus);
    std::optional<int> firstRowOf(std::string_view id) const;
    Target targetAt(const QPointF& point) const;
    void setHover(Target target);
    // Forgets the pointer: no hover and no cursor of ours.
    void clearHover();
    // Looks again at what lies under the pointer after the rows moved.
    void refreshHover();
    void act(const Target& target);
    void showInExtension(const ListRowSnapshot& row);

    PopoverViewModel& model_;
    PopoverViewContext& context_;
    ModelRowSource source_;
    PopoverListModel rows_;
    PopoverRowDelegate* delegate_;
    std::vector<Subscription> subscriptions_;
    FocusRegion lastFocus_;
    PerTurnUpdate evaluation_{this, [this] { evaluate(); }};
    bool rowsDirty_ = true;
    Target pressed_;
    Target hovered_;
    std::optional<QPointF> pointer_;
};

}  // namespace quorvane
