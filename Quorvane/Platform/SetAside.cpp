#include "Platform/SetAside.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Platform/Uuid.hpp"

namespace quorvane {

namespace {

// Removes every entry of `dir` whose name starts with `prefix` but not with
// `keep`. Entries are unlinked, never followed: a link goes, not its target.
void removeEarlierCopies(const std::filesystem::path& dir, const std::string& prefix,
                         const std::string& keep) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix) && !name.starts_with(keep)) {
            ::unlinkat(fd, entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

}  // namespace

std::optional<std::string> setAsideUnreadable(const std::filesystem::path& path, std::string* why,
                                              std::initializer_list<std::string_view> companions,
                                              bool onlyCopy) {
    const std::string name = path.filename().string();
    const std::string prefix = name + ".unreadable-";
    const std::string aside = prefix + makeUuidString();
    const std::filesystem::path dir = path.parent_path();
    auto fail = [&](const std::string& what) -> std::optional<std::string> {
        if (why != nullptr) {
            *why = what + ": " + std::strerror(errno);
        }
        return std::nullopt;
    };
    for (std::string_view suffix : companions) {
        const std::string from = (dir / name).string() + std::string(suffix);
        const std::string to = (dir / aside).string() + std::string(suffix);
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            return fail(name + std::string(suffix));
        }
    }
    if (::rename(path.c_str(), (dir / aside).c_str()) != 0) {
        return fail(name);
    }
    if (onlyCopy) {
        removeEarlierCopies(dir.empty() ? "." : dir, prefix, aside);
    }
    return aside;
}

}  // namespace quorvane
