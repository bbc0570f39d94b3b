#include "Platform/Bundle.hpp"

#include <system_error>

namespace quorvane {

std::optional<std::filesystem::path> bundleResourcesDirectory(const std::filesystem::path& executable) {
    std::filesystem::path macos = executable.parent_path();
    std::filesystem::path contents = macos.parent_path();
    if (executable.filename().empty() || macos.filename() != "MacOS" || contents.filename() != "Contents") {
        return std::nullopt;
    }
    return contents / "Resources";
}

std::optional<std::filesystem::path> bundleResourcesDirectory() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    return bundleResourcesDirectory(executable);
}

}  // namespace quorvane
