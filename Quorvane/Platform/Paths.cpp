#include "Platform/Paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace quorvane {

namespace {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

}  // namespace

std::filesystem::path realHomeDirectory() {
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (bufferSize <= 0) {
        bufferSize = 16384;
    }
    std::vector<char> buffer(static_cast<size_t>(bufferSize));
    struct passwd entry {};
    struct passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
        return std::filesystem::path(result->pw_dir);
    }
    if (auto home = environmentValue("HOME")) {
        return std::filesystem::path(*home);
    }
    return std::filesystem::path("/");
}

std::filesystem::path safariBookmarksPath() {
    if (auto overridden = environmentValue("QUORVANE_SAFARI_BOOKMARKS")) {
        return std::filesystem::path(*overridden);
    }
    return realHomeDirectory() / "Library/Safari/Bookmarks.plist";
}

std::filesystem::path userDataHome() {
    // A relative value would name a different place in every working directory.
    if (auto xdg = environmentValue("XDG_DATA_HOME"); xdg && xdg->front() == '/') {
        return std::filesystem::path(*xdg);
    }
    if (auto home = environmentValue("HOME"); home && home->front() == '/') {
        return std::filesystem::path(*home) / ".local/share";
    }
    return realHomeDirectory() / ".local/share";
}

std::filesystem::path groupContainerPath() {
    if (auto overridden = environmentValue("QUORVANE_GROUP_CONTAINER")) {
        return std::filesystem::path(*overridden);
    }
    return userDataHome() / kAppGroupIdentifier;
}

std::filesystem::path temporaryDirectory() {
    if (auto tmp = environmentValue("TMPDIR")) {
        return std::filesystem::path(*tmp);
    }
    return std::filesystem::path("/tmp");
}

bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool createDirectories(const std::filesystem::path& dir, unsigned mode) {
    std::error_code error;
    struct stat info {};
    if (stat(dir.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        std::filesystem::create_directories(dir.parent_path(), error);
    }
    if (mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return false;
    }
    return stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace quorvane
