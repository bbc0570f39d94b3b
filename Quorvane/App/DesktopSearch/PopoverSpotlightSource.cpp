/*
 * Adapts the popover's view model to the desktop search indexer: observe hooks one callback to
 * three model properties and then calls it once itself, and inputs gathers the model's current
 * bookmarks, folders and read state into one SpotlightInputs.
 */
#include "App/DesktopSearch/PopoverSpotlightSource.hpp"

namespace quorvane {

std::vector<Subscription> PopoverSpotlightSource::observe(std::function<void()> changed) {
    auto handler = std::make_shared<std::function<void()>>(std::move(changed));
    // Each property calls its subscriber at once; the three first calls make
    // the one call of the combined subscription.
    auto subscribing = std::make_shared<bool>(true);
    // The generic parameter lets one forwarder serve all three property types, whose values it
    // ignores.
    auto forward = [handler, subscribing](const auto&) {
        if (!*subscribing) {
            (*handler)();
        }
    };
    std::vector<Subscription> subscriptions;
    subscriptions.push_back(model_.allBookmarksFlat.subscribe(forward));
    subscriptions.push_back(model_.rootFolders.subscribe(forward));
    subscriptions.push_back(model_.readFailure.subscribe(forward));
    *subscribing = false;
    (*handler)();
    return subscriptions;
}

SpotlightInputs PopoverSpotlightSource::inputs() const {
    SpotlightInputs inputs;
    // Only whether a failure is held is passed on, not the failure itself.
    inputs.readFailure = model_.readFailure->has_value();
    inputs.bookmarks = *model_.allBookmarksFlat;
    inputs.folderById = *model_.folderById;
    inputs.folderIds = *model_.allFolderIds;
    return inputs;
}

}  // namespace quorvane
