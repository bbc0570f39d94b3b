#pragma once

#include <filesystem>
#include <optional>

namespace quorvane {

// The Resources directory of the application bundle that holds `executable`
// (<bundle>/Contents/MacOS/<name> gives <bundle>/Contents/Resources). Nothing
// when the executable does not lie in a bundle's MacOS directory: resources are
// never looked for next to a stray binary or in the working directory.
std::optional<std::filesystem::path> bundleResourcesDirectory(const std::filesystem::path& executable);

// The same for the running executable (/proc/self/exe).
std::optional<std::filesystem::path> bundleResourcesDirectory();

// The running executable when it lies in a bundle's MacOS directory, or nothing.
std::optional<std::filesystem::path> bundleMainExecutable();
// The bundle directory (<bundle> of <bundle>/Contents/MacOS/<name>) of
// `executable`, or nothing outside a bundle.
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable);

// The running executable (/proc/self/exe, symlinks resolved), and its bundle.
std::optional<std::filesystem::path> runningExecutablePath();
std::optional<std::filesystem::path> runningBundlePath();

// The extension's executable in the plug-ins folder of the running
// executable's bundle, or nothing outside a bundle.
std::optional<std::filesystem::path> bundleExtensionExecutable();

}  // namespace quorvane
