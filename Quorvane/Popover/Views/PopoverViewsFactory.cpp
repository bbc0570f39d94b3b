/*
 * Builds each popover slot's widget over the shared view model and passes it the view's context.
 * For the content slot it chooses the list or an empty state from the model's content state at
 * build time.
 */
#include "Popover/Views/PopoverViewsFactory.hpp"

#include "Popover/Views/ConnectGoogleDriveCellView.hpp"
#include "Popover/Views/EmptyStateView.hpp"
#include "Popover/Views/FolderSelectorBarView.hpp"
#include "Popover/Views/PopoverListView.hpp"
#include "Popover/Views/TopBarView.hpp"
#include "Popover/Views/UpdateReadyCellView.hpp"

namespace quorvane {

QWidget* PopoverViewsFactory::make(PopoverSlot slot, PopoverViewContext& context) {
    switch (slot) {
        case PopoverSlot::topBar:
            return new TopBarView(model_, context);
        case PopoverSlot::folderSelectorBar:
            return new FolderSelectorBarView(model_, context);
        case PopoverSlot::content: {
            ContentState state = model_.contentState();
            if (state.isList()) {
                return new PopoverListView(model_, context);
            }
            // A content state that is not a list is taken here to carry an empty scenario, which
            // is dereferenced and moved into the empty-state view.
            return new EmptyStateView(model_, context, std::move(*state.emptyScenario));
        }
        case PopoverSlot::connectBanner:
            return new ConnectGoogleDriveCellView(model_, context);
        case PopoverSlot::updateBanner:
            return new UpdateReadyCellView(model_, context);
    }
    // Reached only for a value outside the enum; the view then records a null part and shows
    // nothing for that slot.
    return nullptr;
}

}  // namespace quorvane
