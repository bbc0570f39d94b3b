/*
 * Changes starring through the data store on the main queue. toggleStar first flips the folder's
 * flag in folderById, so the change shows at once. When a store call throws AppGroupException, the
 * model, if still alive through its weak pointer, logs the error and refreshes to reload the
 * stored state.
 */
#include "Join/AppGroupDataStore.hpp"
#include "Popover/PopoverViewModel.hpp"
#include "Storage/AppGroupError.hpp"

namespace quorvane {

void PopoverViewModel::toggleStar(const std::string& folderId) {
    const JoinedFolder* folder = folderById->find(folderId);
    if (folder == nullptr) {
        return;
    }
    // Shown at once; the stored state arrives with the refresh the write causes.
    JoinedFolder flipped = *folder;
    flipped.starred = !flipped.starred;
    // No searched text changes: the prepared search texts stay.
    keepSearchIndex_ = true;
    folderById = folderById->replacing(std::move(flipped));
    keepSearchIndex_ = false;
    // The new generation keeps searchResults from reusing a memo built before the flip.
    ++dataGeneration_;
    focusAfterStarToggle();
    // The data store and the folder id are captured by value and the model only weakly, so the
    // queued work does not keep the model alive.
    mainQueue_.post([dataStore = dataStore_, weak = weak_from_this(), folderId] {
        try {
            dataStore->toggleFolderStarred(folderId);
        } catch (const AppGroupException& error) {
            if (auto model = weak.lock()) {
                model->logger_.error("toggleStar failed: {}", error.what());
                model->refresh();
            }
        }
    });
}

// Nothing changes locally here. toIndex goes to the data store unchanged.
void PopoverViewModel::setStarredOrder(const std::string& folderId, std::int64_t toIndex) {
    mainQueue_.post([dataStore = dataStore_, weak = weak_from_this(), folderId, toIndex] {
        try {
            dataStore->setStarredOrder(folderId, toIndex);
        } catch (const AppGroupException& error) {
            if (auto model = weak.lock()) {
                model->logger_.error("setStarredOrder failed: {}", error.what());
                model->refresh();
            }
        }
    });
}

}  // namespace quorvane
