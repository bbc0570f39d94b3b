/*
 * Stacks the popover's parts in a vertical layout in a fixed slot order, building each through the
 * factory and rebuilding a part only when its key changes. Model changes and focus moves in the
 * window only arm an evaluation that runs once per turn. That evaluation rebuilds the slots,
 * notices list content appearing, and compares a snapshot of model focus, Qt focus and reassert
 * epoch with the previous one. A changed snapshot goes to FocusSyncDecision, whose outcome mirrors
 * the user's focus into the model, projects the model's focus onto a bound widget, or schedules a
 * repair for the next turn.
 */
#include "Popover/Views/PopoverView.hpp"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <filesystem>

#include "Popover/Views/PopoverWindow.hpp"
#include "Popover/Views/WidgetRetirement.hpp"

namespace quorvane {
namespace {

// insertionIndex counts the parts of the slots listed before a slot here, so this order has to be
// the layout's top-to-bottom order.
constexpr PopoverSlot kSlotOrder[] = {PopoverSlot::topBar, PopoverSlot::folderSelectorBar,
                                      PopoverSlot::content, PopoverSlot::connectBanner,
                                      PopoverSlot::updateBanner};

// A hairline between parts, inset by 12 points on both sides.
QWidget* makeDivider() {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(12, 0, 12, 0);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    // Mid is also the theme's separator role, so the hairline follows the palette.
    line->setForegroundRole(QPalette::Mid);
    layout->addWidget(line);
    holder->setFixedHeight(1);
    return holder;
}

std::string describe(const std::optional<FocusTarget>& target) {
    // "nil" stands for no bound Qt focus in the focus log.
    return target ? target->describe() : "nil";
}

}  // namespace

void PopoverViewContext::bindFocus(QWidget* widget, const FocusTarget& target) {
    if (widget == nullptr) {
        return;
    }
    // Each widget is bound to one target only: rebinding replaces its entry, and entries whose
    // widget was deleted (the QPointer turned null) are pruned at the same time.
    std::erase_if(view_.bound_,
                  [widget](const auto& entry) { return entry.first == nullptr || entry.first == widget; });
    view_.bound_.emplace_back(widget, target);
}

void PopoverViewContext::attachKeyBindings(QWidget* widget) {
    view_.bindings_.attach(widget);
}

void PopoverViewContext::closePopover() {
    // The callback is copied before the call, so a close that replaces or clears
    // services_.closePopover does not overwrite the function while it runs.
    if (view_.services_.closePopover) {
        auto close = view_.services_.closePopover;
        close();
    }
}

void PopoverViewContext::openFullDiskAccessSettings() {
    view_.openFullDiskAccessSettings();
}

PopoverView::PopoverView(PopoverViewBinding& model, KeyboardNavigating& navigation,
                         PopoverContentFactory& factory, Services services, QWidget* parent)
    : QWidget(parent),
      model_(model),
      factory_(factory),
      services_(std::move(services)),
      context_(*this),
      bindings_(navigation, this),
      layout_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("PopoverView"));
    // The popover's size where the screen holds it; its window may make it
    // smaller (the list then scrolls), never larger.
    resize(PopoverWindow::kSize);
    setMaximumSize(PopoverWindow::kSize);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    // Holds the parts at the top while there is no body to take the height.
    layout_->addStretch(0);
    bindings_.attach(this);

    // The slots, the content key, the list state and the snapshot are all recorded before
    // subscribing, so the first evaluation compares against the state as constructed.
    rebuildSlots();
    lastContentKey_ = model_.contentKey();
    lastContentIsList_ = model_.contentIsList();
    lastSnapshot_ = snapshot();

    // A model change only arms the evaluation; several changes in one turn run evaluate once.
    subscription_ = model_.observe([this] { armEvaluation(); });
    focusConnection_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        // Only focus moves that leave or enter this window matter.
        if ((old != nullptr && old->window() == window()) || (now != nullptr && now->window() == window())) {
            armEvaluation();
        }
    });
}

PopoverView::~PopoverView() {
    // QWidget's own destruction moves the focus; this part is gone by then.
    disconnect(focusConnection_);
    subscription_.cancel();
}

QWidget* PopoverView::slotWidget(PopoverSlot slot) const {
    auto it = slots_.find(slot);
    // The QPointer gives null for a part widget already deleted, just as it does for a slot
    // without a widget.
    return it == slots_.end() ? nullptr : it->second.widget.data();
}

void PopoverView::armEvaluation() {
    evaluation_.arm();
}

void PopoverView::evaluate() {
    // Slots are rebuilt first, so the snapshot below already sees focus inside any new parts.
    rebuildSlots();

    const std::string contentKey = model_.contentKey();
    const bool contentIsList = model_.contentIsList();
    if (contentKey != lastContentKey_) {
        lastContentKey_ = contentKey;
        // Rows appeared while the model already points at one: put the
        // keyboard focus into the list.
        const auto& focus = model_.keyboardFocus();
        // Only the step from non-list content to a list schedules a repair, and only when the
        // model's focus is in the list or its actions.
        if (contentIsList && !lastContentIsList_ &&
            (focus.is(FocusRegion::Case::list) || focus.is(FocusRegion::Case::listAction))) {
            scheduleFocusRepair();
        }
    }
    // This is updated on every evaluation, so the next key change is compared with the latest list
    // state.
    lastContentIsList_ = contentIsList;

    const auto next = snapshot();
    if (!(next == lastSnapshot_)) {
        // The old snapshot is copied before it is overwritten, so the decision sees both.
        const auto before = lastSnapshot_;
        lastSnapshot_ = next;
        handleFocusSnapshotChange(before, next);
    }
}

void PopoverView::rebuildSlots() {
    // An empty key removes a part: for example, showsConnectBanner turning false drops the banner.
    // Only the top bar and the folder-selector bar get dividers.
    replaceSlot(PopoverSlot::topBar, "shown", true);
    replaceSlot(PopoverSlot::folderSelectorBar, model_.showsFolderSelectorBar() ? "shown" : "", true);
    replaceSlot(PopoverSlot::content, model_.contentKey(), false);
    replaceSlot(PopoverSlot::connectBanner, model_.showsConnectBanner() ? "shown" : "", false);
    replaceSlot(PopoverSlot::updateBanner, model_.showsUpdateBanner() ? "shown" : "", false);
}

int PopoverView::insertionIndex(PopoverSlot slot) const {
    // The constructor's stretch sits after every inserted part, so indexes counted from zero land
    // above it. Example: a top bar with its divider and no folder-selector bar puts the content at
    // index 2.
    int index = 0;
    for (PopoverSlot earlier : kSlotOrder) {
        if (earlier == slot) {
            break;
        }
        if (auto it = slots_.find(earlier); it != slots_.end()) {
            index += (it->second.widget != nullptr ? 1 : 0) + (it->second.divider != nullptr ? 1 : 0);
        }
    }
    return index;
}

void PopoverView::replaceSlot(PopoverSlot slot, const std::string& key, bool withDivider) {
    auto existing = slots_.find(slot);
    // An unchanged key keeps the part as it was built, together with its focus.
    if (existing != slots_.end() && existing->second.key == key) {
        return;
    }
    if (existing != slots_.end()) {
        // Dropping a widget also unbinds it and all its descendants from the focus
        // synchronisation.
        dropWidget(existing->second.widget);
        dropWidget(existing->second.divider);
        slots_.erase(existing);
    }
    if (key.empty()) {
        return;
    }
    SlotState state;
    state.key = key;
    state.widget = factory_.make(slot, context_);
    // A null widget is still recorded with its key, so the factory is not asked again until the
    // key changes; insertionIndex counts it as nothing.
    if (state.widget == nullptr) {
        slots_[slot] = state;
        return;
    }
    const int index = insertionIndex(slot);
    // The body takes the height the other parts leave.
    layout_->insertWidget(index, state.widget, slot == PopoverSlot::content ? 1 : 0);
    if (withDivider) {
        state.divider = makeDivider();
        // The divider goes directly below its part.
        layout_->insertWidget(index + 1, state.divider);
    }
    slots_[slot] = state;
}

void PopoverView::dropWidget(QWidget* widget) {
    if (widget == nullptr) {
        return;
    }
    std::erase_if(bound_, [widget](const auto& entry) {
        return entry.first == nullptr || entry.first == widget || widget->isAncestorOf(entry.first);
    });
    retireWidget(widget);
}

FocusSyncDecision::Snapshot PopoverView::snapshot() const {
    return {FocusTarget(model_.keyboardFocus()), focusState(), model_.reassertEpoch()};
}

std::optional<FocusTarget> PopoverView::focusState() const {
    const QWidget* focused = window()->focusWidget();
    // Qt focus outside this view maps to no target.
    if (focused == nullptr || (focused != this && !isAncestorOf(focused))) {
        return std::nullopt;
    }
    // Walks from the focus widget up to the view and returns the first bound widget's target, so
    // focus in a child counts as its bound parent's.
    for (const QWidget* widget = focused; widget != nullptr && widget != this;
         widget = widget->parentWidget()) {
        for (const auto& [bound, target] : bound_) {
            if (bound == widget) {
                return target;
            }
        }
    }
    return std::nullopt;
}

bool PopoverView::setFocusState(const FocusTarget& target) {
    for (const auto& [bound, boundTarget] : bound_) {
        // The first visible widget bound to the target wins; hidden ones are skipped.
        if (bound != nullptr && boundTarget == target && bound->isVisible()) {
            bound->setFocus(Qt::OtherFocusReason);
            return true;
        }
    }
    return false;
}

void PopoverView::handleFocusSnapshotChange(const FocusSyncDecision::Snapshot& before,
                                            const FocusSyncDecision::Snapshot& after) {
    const auto outcome = FocusSyncDecision::decide(before, after);
    if (outcome.mirrorBack) {
        logger_.debug("mirror back {}; vm was {}", outcome.mirrorBack->describe(),
                      model_.keyboardFocus().describe());
        model_.syncFocus(*outcome.mirrorBack);
    }
    if (outcome.project) {
        // A new projection resets the count, so repairs are bounded per projection.
        repairAttempts_ = 0;
        const auto current = focusState();
        // Qt focus already on the target is left alone, with no redundant setFocus.
        if (!(current && *current == after.vm)) {
            logger_.debug("project {} over ui={} epoch={}", after.vm.describe(), describe(after.ui),
                          after.epoch);
            setFocusState(after.vm);
        }
    }
    if (outcome.scheduleRepair) {
        scheduleFocusRepair();
    }
}

void PopoverView::scheduleFocusRepair() {
    // A zero timer runs the repair on the next event-loop turn, after the current handler and any
    // rebuild have ended.
    QTimer::singleShot(0, this, [this] { repairFocus(); });
}

void PopoverView::repairFocus() {
    const FocusTarget target(model_.keyboardFocus());
    // The decision uses the attempts so far, the model's target and Qt's current focus; only apply
    // counts as an attempt.
    switch (FocusSyncDecision::repair(repairAttempts_, target, focusState())) {
        case FocusSyncDecision::Repair::boundReached:
            logger_.debug("focus repair bound reached for {}", model_.keyboardFocus().describe());
            return;
        case FocusSyncDecision::Repair::nothingToDo:
            return;
        case FocusSyncDecision::Repair::apply:
            ++repairAttempts_;
            setFocusState(target);
            return;
    }
}

void PopoverView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The settings action is handed to the model on each show, when one was given.
    if (services_.openSettings) {
        model_.setOpenSettingsAction(services_.openSettings);
    }
    scheduleFocusRepair();
}

// No privacy pane to open here: the folder that holds Safari's bookmarks file
// is where the user can look at what the application may read.
void PopoverView::openFullDiskAccessSettings() {
    // Without an opener or a bookmarks path, nothing opens.
    if (!services_.openURL || services_.bookmarksPath.empty()) {
        return;
    }
    const std::filesystem::path folder = std::filesystem::path(services_.bookmarksPath).parent_path();
    std::error_code error;
    // The error_code overload keeps a failing check from throwing; an error counts as not a
    // directory.
    if (folder.empty() || !std::filesystem::is_directory(folder, error)) {
        return;
    }
    services_.openURL(QUrl::fromLocalFile(QString::fromStdString(folder.string())).toString().toStdString());
}

}  // namespace quorvane
