/*
 * Derives bundle paths from where an executable lies. A helper accepts only an executable at
 * <bundle>/Contents/MacOS/<name> and yields its Contents directory, and each public function
 * builds its path from that directory, giving nothing when the layout does not match. The
 * "running" variants take the executable from the /proc/self/exe link, so they also give nothing
 * when that link cannot be read.
 */
#include "Platform/Bundle.hpp"

#include <system_error>

namespace quorvane {

namespace {

// <bundle>/Contents for an executable in <bundle>/Contents/MacOS.
std::optional<std::filesystem::path> contentsDirectory(const std::filesystem::path& executable) {
    std::filesystem::path macos = executable.parent_path();
    std::filesystem::path contents = macos.parent_path();
    // For "/Apps/Q.app/Contents/MacOS/q" this gives "/Apps/Q.app/Contents". The empty-filename
    // test refuses "/Apps/Q.app/Contents/MacOS/", whose parent is the MacOS directory itself and
    // would otherwise pass both name checks.
    if (executable.filename().empty() || macos.filename() != "MacOS" || contents.filename() != "Contents") {
        return std::nullopt;
    }
    return contents;
}

}  // namespace

std::optional<std::filesystem::path> runningExecutablePath() {
    std::error_code error;
    // The error_code overload reports failure instead of throwing.
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    return executable;
}

std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable) {
    auto contents = contentsDirectory(executable);
    return contents ? std::optional(contents->parent_path()) : std::nullopt;
}

std::optional<std::filesystem::path> runningBundlePath() {
    auto executable = runningExecutablePath();
    return executable ? bundleOfExecutable(*executable) : std::nullopt;
}

std::optional<std::filesystem::path> bundleResourcesDirectory(const std::filesystem::path& executable) {
    auto contents = contentsDirectory(executable);
    return contents ? std::optional(*contents / "Resources") : std::nullopt;
}

std::optional<std::filesystem::path> bundleResourcesDirectory() {
    auto executable = runningExecutablePath();
    return executable ? bundleResourcesDirectory(*executable) : std::nullopt;
}

std::optional<std::filesystem::path> bundleMainExecutable() {
    auto executable = runningExecutablePath();
    // Returns the executable path itself, but only after the bundle layout check succeeds.
    return executable && contentsDirectory(*executable) ? executable : std::nullopt;
}

std::optional<std::filesystem::path> bundleExtensionExecutable() {
    auto executable = runningExecutablePath();
    auto contents = executable ? contentsDirectory(*executable) : std::nullopt;
    if (!contents) {
        return std::nullopt;
    }
    // A fixed path under Contents; whether that file exists is not checked.
    return *contents / "PlugIns/Quorvane Extension.appex/Contents/MacOS/Quorvane Extension";
}

}  // namespace quorvane
