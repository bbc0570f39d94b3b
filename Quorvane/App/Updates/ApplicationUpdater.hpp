#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "App/Updates/UpdateController.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/UserDefaults.hpp"

namespace quorvane {

// The one update controller of the running application, over our updater as
// the running bundle's Info.plist configures it (QuorvaneUpdateFeedURL,
// QuorvaneUpdatePublicKey, CFBundleVersion). `startingUpdater` is false in a
// test host. Without a bundle the updater never starts (one error log).
std::unique_ptr<UpdateController> makeUpdateController(bool startingUpdater,
                                                       std::optional<std::filesystem::path> bundle,
                                                       MainQueue& mainQueue, UserDefaults& defaults);

// Installs a staged update as the application quits.
void installStagedUpdateAtQuit(UpdateController& controller);

}  // namespace quorvane
