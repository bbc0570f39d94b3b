#pragma once

#include <QPointer>
#include <QWidget>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Popover/PopoverViewModel.hpp"
#include "Popover/Views/PerTurnUpdate.hpp"
#include "Popover/Views/PopoverTheme.hpp"
#include "Popover/Views/PopoverView.hpp"

class QAbstractButton;
class QHBoxLayout;
class QPropertyAnimation;
class QScrollArea;

namespace quorvane {

class BarItemButton;

// The strip of pills under the top bar. While the navigation path is empty it
// is the origin bar: the home pill and one pill per starred folder, which can
// be put in a new order by dragging one onto another. While the user is inside
// folders it is the breadcrumb bar: the origin, a back button, one crumb per
// path entry and a star toggle for the folder shown.
//
// The widgets are built anew only when the items change (mode, starred
// folders and their names, origin, path and its names); selection, star and
// focus rings only repaint. Focus rings follow the model's focus, never Qt's.
// Model changes are applied once per event-loop turn.
class FolderSelectorBarView final : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHeight = 32;
    static constexpr int kScrollMilliseconds = 150;

    FolderSelectorBarView(PopoverViewModel& model, PopoverViewContext& context, QWidget* parent = nullptr);
    ~FolderSelectorBarView() override;

    bool isBreadcrumbBar() const { return items_.breadcrumb; }
    // The element of the bar item `itemId` ("__home__", "__origin__",
    // "__back__", "__star__" or a folder id); nullptr when it is not shown.
    QAbstractButton* item(std::string_view itemId) const;
    // The scrolling row: the pills of the origin bar, or the crumb trail.
    QScrollArea* scrollArea() const;
    // The laid-out width of each starred pill by folder id.
    const std::map<std::string, double>& pillWidths() const { return pillWidths_; }
    // How often the widgets were built.
    int buildCount() const { return buildCount_; }
    // A running scroll, or nothing.
    QPropertyAnimation* scrollAnimation() const;

    // What a dragged starred pill shows: its name on the accent colour.
    static QPixmap dragPreview(const QString& name, const PopoverTheme& theme, qreal devicePixelRatio);

  private:
    friend class BarItemButton;

    // What the widgets are built from; anything else only repaints.
    struct Items {
        bool breadcrumb = false;
        // Origin bar: the starred folders' ids and names, in bar order.
        std::vector<std::pair<std::string, std::string>> starred;
        // Breadcrumb bar: the origin, its folder's name when the model has
        // it, and the path's ids and crumb texts.
        std::optional<std::string> originFolderId;
        std::optional<std::string> originName;
        std::vector<std::pair<std::string, std::string>> path;

        friend bool operator==(const Items&, const Items&) = default;
    };

    Items currentItems() const;
    void armApply();
    void apply();
    void build(bool modeSwitch);
    void buildOriginBar();
    void buildBreadcrumbBar();
    void fillCrumbTrail();
    QScrollArea* makeScrollArea(QWidget* parent);
    BarItemButton* addButton(BarItemButton* button);
    void refreshStates();
    void reactToChanges(bool firstAppearance);
    void scrollTo(const QWidget* element, bool centred);
    void settleLayout();

    // Called by the elements.
    void activate(const std::string& itemId);
    void doubleClicked(const std::string& itemId);
    void notePress(BarItemButton* button);
    // A double click whose first click's element was rebuilt since.
    void replayDoubleClick();
    void openFolderInExtension(const std::string& folderId);
    bool handleDrop(const std::string& targetId, std::int64_t targetOffset, double x,
                    std::vector<std::string> strings);
    void dragStarted() { dragging_ = true; }
    void dragEnded();
    void measurePills();

    PopoverViewModel& model_;
    PopoverViewContext& context_;
    Subscription subscription_;
    PerTurnUpdate apply_{this, [this] { apply(); }};
    bool built_ = false;
    bool dragging_ = false;
    int buildCount_ = 0;
    Items items_;
    QHBoxLayout* layout_ = nullptr;
    QPointer<QWidget> modeWidget_;
    QPointer<QScrollArea> scrollArea_;
    QPointer<QWidget> row_;
    std::vector<QPointer<BarItemButton>> buttons_;
    QPropertyAnimation* scrollAnimation_ = nullptr;
    std::map<std::string, double> pillWidths_;
    // The last values the change reactions saw.
    FocusRegion lastFocus_;
    std::optional<std::string> lastCrumbId_;
    // The element the last press went to, for a double click across a rebuild.
    QPointer<BarItemButton> lastPressed_;
    std::string lastPressedId_;
    bool lastPressedDoubleClicks_ = false;
};

}  // namespace quorvane
