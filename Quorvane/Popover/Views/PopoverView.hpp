#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Log.hpp"
#include "Popover/FocusTarget.hpp"
#include "Popover/KeyboardNavModifier.hpp"
#include "Popover/PopoverViewBinding.hpp"
#include "Popover/Views/KeyboardNavBindings.hpp"
#include "Popover/Views/PerTurnUpdate.hpp"

class QVBoxLayout;

namespace quorvane {

// The parts of the popover, top to bottom.
enum class PopoverSlot { topBar, folderSelectorBar, content, connectBanner, updateBanner };

class PopoverView;

// What a part's widgets get from the popover view.
class PopoverViewContext {
  public:
    explicit PopoverViewContext(PopoverView& view) : view_(view) {}

    // Makes `widget` the one that carries `target` in the focus
    // synchronisation; clicks on it are mirrored into the model.
    void bindFocus(QWidget* widget, const FocusTarget& target);
    // Gives `widget` the popover's key bindings.
    void attachKeyBindings(QWidget* widget);
    // Closes the popover; nothing until the menu-bar controller set it.
    void closePopover();
    // The empty state's settings button for a denied read.
    void openFullDiskAccessSettings();

  private:
    PopoverView& view_;
};

// Builds the widgets of each part; the views of the popover implement it.
// Returns nullptr for a part it does not show.
class PopoverContentFactory {
  public:
    virtual ~PopoverContentFactory() = default;
    virtual QWidget* make(PopoverSlot slot, PopoverViewContext& context) = 0;
};

// The popover's root view. It stacks the parts, installs the key bindings,
// and keeps Qt's keyboard focus and the model's focus together: the model's
// focus is projected onto the bound widgets, a focus the user moved is
// mirrored into the model, and a focus lost (a part rebuilt under it) is
// repaired at most twice per projection. All of it is evaluated once per
// event-loop turn, so nothing is rebuilt under a running key handler.
class PopoverView final : public QWidget {
    Q_OBJECT
  public:
    struct Services {
        // Closes the popover; replaced by the menu-bar controller.
        std::function<void()> closePopover;
        // Opens the Settings window; handed to the model on show.
        std::function<void()> openSettings;
        // Opens a location (a file:// folder) on the desktop.
        std::function<void(const std::string& url)> openURL;
        // Safari's bookmarks file, whose folder stands in for the privacy pane.
        std::string bookmarksPath;
    };

    PopoverView(PopoverViewBinding& model, KeyboardNavigating& navigation, PopoverContentFactory& factory,
                Services services, QWidget* parent = nullptr);
    ~PopoverView() override;

    void setClosePopover(std::function<void()> close) { services_.closePopover = std::move(close); }

    // The target bound to the window's focus widget or its nearest bound
    // ancestor; nothing when none is.
    std::optional<FocusTarget> focusState() const;
    // Focuses the visible widget bound to `target`; false when none is.
    bool setFocusState(const FocusTarget& target);

    QWidget* slotWidget(PopoverSlot slot) const;
    int repairAttempts() const { return repairAttempts_; }
    void openFullDiskAccessSettings();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    friend class PopoverViewContext;

    struct SlotState {
        QPointer<QWidget> widget;
        QPointer<QWidget> divider;
        std::string key;
    };

    void armEvaluation();
    void evaluate();
    void rebuildSlots();
    void replaceSlot(PopoverSlot slot, const std::string& key, bool withDivider);
    void dropWidget(QWidget* widget);
    void handleFocusSnapshotChange(const FocusSyncDecision::Snapshot& before,
                                   const FocusSyncDecision::Snapshot& after);
    void scheduleFocusRepair();
    void repairFocus();
    FocusSyncDecision::Snapshot snapshot() const;
    int insertionIndex(PopoverSlot slot) const;

    Logger logger_{"PopoverFocus"};
    PopoverViewBinding& model_;
    PopoverContentFactory& factory_;
    Services services_;
    PopoverViewContext context_;
    KeyboardNavBindings bindings_;
    QVBoxLayout* layout_;
    std::map<PopoverSlot, SlotState> slots_;
    std::vector<std::pair<QPointer<QWidget>, FocusTarget>> bound_;
    FocusSyncDecision::Snapshot lastSnapshot_;
    bool lastContentIsList_ = false;
    std::string lastContentKey_;
    int repairAttempts_ = 0;
    PerTurnUpdate evaluation_{this, [this] { evaluate(); }};
    Subscription subscription_;
    QMetaObject::Connection focusConnection_;
};

}  // namespace quorvane
