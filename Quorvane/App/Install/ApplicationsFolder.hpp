#pragma once

#include <filesystem>

namespace quorvane {

// Whether a bundle lies in an Applications folder: /Applications or the
// home's Applications folder (a folder merely named like it, such as
// /ApplicationsOld, does not count). Both sides are compared as canonical
// paths, so a home reached through a symlink still matches the bundle's
// resolved location.
bool isInApplicationsFolder(const std::filesystem::path& bundlePath, const std::filesystem::path& home);

// Where this application installs itself: the home's Applications folder
// (on Linux /Applications is missing or belongs to root).
std::filesystem::path applicationsInstallPath(const std::filesystem::path& home);

}  // namespace quorvane
