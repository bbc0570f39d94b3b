/*
 * Classes that implement the popover's model, tray icon, click monitor, key navigation and
 * content-factory interfaces, keeping in public fields what they are asked or given so a test can
 * set state and read calls back. FakeBinding turns each focus it mirrors into a new keyboard focus
 * and a change that its observers get. PlainParts builds plain Qt widgets for each popover slot
 * and binds their focus and keys through the view context it is handed. SearchAndList is
 * standalone content, and waitUntilEmbedded polls a status item until the tray host has placed it.
 */
#pragma once

// Stand-ins for the popover's model, tray icon, click monitor and content,
// shared by the window tests and the show benchmark.

#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "Popover/KeyboardNavModifier.hpp"
#include "Popover/MenuBarViewModel.hpp"
#include "Popover/PopoverViewBinding.hpp"
#include "Popover/Views/GlobalClickMonitor.hpp"
#include "Popover/Views/PopoverView.hpp"
#include "Popover/Views/StatusItem.hpp"

namespace quorvane::testing {

// The model side of the menu-bar controller, recording what it is asked.
class RecordingMenuBarModel final : public MenuBarViewModel {
  public:
    // focusSearch sets this and counts a reset, while navigate clears it, so a test can tell
    // whether a reset followed a navigation.
    bool focusOnSearch = true;
    int epoch = 0;
    int focusResets = 0;
    int updateRefreshes = 0;
    std::vector<std::string> navigations;
    // Empty until setClosePopover hands in the controller's action; calling it before then throws
    // std::bad_function_call.
    std::function<void()> close;
    std::function<void()> settingsAction;

    bool isFocusOnSearch() const override { return focusOnSearch; }
    void focusSearch() override {
        focusOnSearch = true;
        ++focusResets;
    }
    void reassertFocus() override { ++epoch; }
    void setClosePopover(std::function<void()> action) override { close = std::move(action); }
    std::function<void()> capturedSettingsAction() const override { return settingsAction; }
    void refreshUpdateReadyVersion() override { ++updateRefreshes; }
    void navigate(const std::string& folderId) override {
        navigations.push_back(folderId);
        focusOnSearch = false;
    }
};

class FakeStatusItem final : public StatusItem {
  public:
    explicit FakeStatusItem(QRect place) : place_(place) {}
    void onActivated(std::function<void(Activation)> handler) override { handler_ = std::move(handler); }
    void setContextMenu(QMenu* menu) override { menu_ = menu; }
    QRect geometry() const override { return place_; }

    // Calls the handler given to onActivated directly, on the caller's thread; before onActivated
    // it is empty and throws std::bad_function_call.
    void activate(Activation activation) { handler_(activation); }
    QMenu* contextMenu() const { return menu_; }

  private:
    QRect place_;
    std::function<void(Activation)> handler_;
    QMenu* menu_ = nullptr;
};

class CountingClickMonitor final : public GlobalClickMonitor {
  public:
    int starts = 0;
    int stops = 0;
    // The click callback is dropped, so no outside click ever reaches the code under test; only
    // the counts and the active flag change.
    void start(std::function<void(QPoint)>) override {
        ++starts;
        active_ = true;
    }
    void stop() override {
        ++stops;
        active_ = false;
    }
    bool isActive() const override { return active_; }

  private:
    bool active_ = false;
};

// Popover content: a search field over a list, as the real views have. With
// `focusSearchOnShow` the field takes the focus when shown, as the popover
// view does when it projects the model's focus.
class SearchAndList final : public QWidget {
  public:
    // With the default of two rows the list holds "Bookmark 0" and "Bookmark 1". The field and
    // list are made without a parent; adding them to the layout puts them under this widget, which
    // then owns them.
    explicit SearchAndList(bool focusSearchOnShow = false, int rows = 2)
        : focusSearchOnShow_(focusSearchOnShow) {
        auto* layout = new QVBoxLayout(this);
        search = new QLineEdit;
        search->setObjectName("search");
        list = new QListWidget;
        for (int i = 0; i < rows; ++i) {
            list->addItem(QStringLiteral("Bookmark %1").arg(i));
        }
        layout->addWidget(search);
        layout->addWidget(list);
    }
    QLineEdit* search;
    QListWidget* list;

  protected:
    // Runs on every show, not only the first, so each reopening gives the field the focus again
    // when asked to.
    void showEvent(QShowEvent*) override {
        if (focusSearchOnShow_) {
            search->setFocus(Qt::OtherFocusReason);
        }
    }

  private:
    bool focusSearchOnShow_;
};

// The model as the root view sees it, changed by the test.
class FakeBinding final : public PopoverViewBinding {
  public:
    FocusRegion currentFocus;
    std::int64_t epoch = 0;
    bool bar = true;
    std::string content = "list";
    std::vector<FocusTarget> mirrored;
    std::function<void()> settings;

    const FocusRegion& keyboardFocus() const override { return currentFocus; }
    std::int64_t reassertEpoch() const override { return epoch; }
    bool showsFolderSelectorBar() const override { return bar; }
    bool showsConnectBanner() const override { return false; }
    bool showsUpdateBanner() const override { return false; }
    std::string contentKey() const override { return content; }
    bool contentIsList() const override { return content == "list"; }
    void setOpenSettingsAction(std::function<void()> action) override { settings = std::move(action); }
    // Records every target. A list target leaves currentFocus as it was; gear gives the gear
    // region, bar gives the bar region with the target's item id ("p1" from PlainParts), and any
    // other case gives search. Then `changed` is set, which is what observe's subscriptions
    // follow.
    void syncFocus(const FocusTarget& target) override {
        mirrored.push_back(target);
        if (!target.is(FocusTarget::Case::list)) {
            currentFocus = target.is(FocusTarget::Case::gear) ? FocusRegion::gear()
                           : target.is(FocusTarget::Case::bar)
                               ? FocusRegion::folderSelectorBar(target.itemId())
                               : FocusRegion::search();
        }
        changed.set(0);
    }
    // The subscription ignores the published value and only calls onChange, so every set of
    // `changed` reads as a plain change.
    Subscription observe(std::function<void()> onChange) override {
        return changed.subscribe([onChange](const int&) { onChange(); });
    }
    // Lets a test announce a change after editing the fields above directly.
    void publish() { changed.set(0); }

    Published<int> changed;
};

class RecordingNavigator final : public KeyboardNavigating {
  public:
    FocusRegion current;
    std::vector<std::string> calls;
    const FocusRegion& keyboardFocus() const override { return current; }
    void setKeyboardFocus(FocusRegion focus) override { current = std::move(focus); }
    // Fixed answers: the path is always empty, Escape is always handled and no item activates.
    // Only close, region and up/down moves leave a record in `calls`.
    bool navigationPathIsEmpty() const override { return true; }
    void requestClosePopover() override { calls.push_back("close"); }
    void focusPreviousRegion() override { calls.push_back("previousRegion"); }
    void focusNextRegion() override { calls.push_back("nextRegion"); }
    void focusFirstRow() override {}
    void focusLastRow() override {}
    void moveFocusUp() override { calls.push_back("up"); }
    void moveFocusDown() override { calls.push_back("down"); }
    void moveFocusLeft() override {}
    void moveFocusRight() override {}
    void moveRowFocus(int) override {}
    bool activateFocusedItem() override { return false; }
    bool handleEscape() override { return true; }
    void navigateBack() override {}
    void focusAfterNavigation() override {}
};

// Plain widgets in the parts: a search field and a gear on top, one pill in
// the bar, a list as the content.
class PlainParts final : public PopoverContentFactory {
  public:
    QLineEdit* search = nullptr;
    QPushButton* gear = nullptr;
    QPushButton* pill = nullptr;
    QListWidget* list = nullptr;
    PopoverViewContext* context = nullptr;

    // Keeps the last context and the widgets it made so a test can reach them. Widgets are made
    // without a parent and handed to the caller. Each one is bound to its focus target and given
    // the key bindings. Slots other than the three return nullptr.
    QWidget* make(PopoverSlot slot, PopoverViewContext& viewContext) override {
        context = &viewContext;
        switch (slot) {
            case PopoverSlot::topBar: {
                auto* bar = new QWidget;
                auto* layout = new QHBoxLayout(bar);
                search = new QLineEdit;
                gear = new QPushButton("gear");
                gear->setFocusPolicy(Qt::StrongFocus);
                layout->addWidget(search);
                layout->addWidget(gear);
                viewContext.bindFocus(search, FocusTarget::search());
                viewContext.bindFocus(gear, FocusTarget::gear());
                viewContext.attachKeyBindings(search);
                viewContext.attachKeyBindings(gear);
                return bar;
            }
            case PopoverSlot::folderSelectorBar:
                pill = new QPushButton("pill");
                pill->setFocusPolicy(Qt::StrongFocus);
                viewContext.bindFocus(pill, FocusTarget::bar("p1"));
                viewContext.attachKeyBindings(pill);
                return pill;
            case PopoverSlot::content:
                list = new QListWidget;
                list->addItems({"one", "two"});
                viewContext.bindFocus(list, FocusTarget::list());
                viewContext.attachKeyBindings(list);
                return list;
            default:
                return nullptr;
        }
    }
};

// Waits until the tray host has embedded the icon and laid it out: its place
// is known and the same over two looks.
inline bool waitUntilEmbedded(const StatusItem& icon) {
    // Starts empty, so the first look never counts. The icon is taken as settled only after two
    // looks in a row give the same non-empty rect, for example an empty rect, then (10,0,22,22)
    // twice, which is true on the third look. Each look waits 100 ms while processing events,
    // within 10 s in all.
    QRect settled;
    return QTest::qWaitFor(
        [&] {
            const QRect now = icon.geometry();
            const bool same = !now.isEmpty() && now == settled;
            settled = now;
            QTest::qWait(100);
            return same;
        },
        10000);
}

}  // namespace quorvane::testing
