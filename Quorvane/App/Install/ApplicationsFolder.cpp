/*
 * Decides from path text whether a bundle sits inside /Applications or the home's Applications
 * folder, resolving symlinks first where it can.
 */
#include "App/Install/ApplicationsFolder.hpp"

#include <string>
#include <system_error>

namespace quorvane {

namespace {

std::string canonicalText(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    // weakly_canonical resolves the existing part of the path; on error the purely lexical form is
    // compared instead.
    return (error ? path.lexically_normal() : canonical).string();
}

bool hasFolderPrefix(const std::string& path, const std::string& folder) {
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    // The path must be strictly longer than the prefix, so "/Applications/" itself is not inside.
    // "/ApplicationsOld/Q.app" fails because "/Applications/" is not its prefix.
    return path.size() > prefix.size() && path.starts_with(prefix);
}

}  // namespace

bool isInApplicationsFolder(const std::filesystem::path& bundlePath, const std::filesystem::path& home) {
    const std::string bundle = canonicalText(bundlePath);
    return hasFolderPrefix(bundle, "/Applications") ||
           hasFolderPrefix(bundle, canonicalText("/Applications")) ||
           hasFolderPrefix(bundle, canonicalText(home / "Applications"));
}

std::filesystem::path applicationsInstallPath(const std::filesystem::path& home) {
    return home / "Applications" / "Quorvane.app";
}

}  // namespace quorvane
