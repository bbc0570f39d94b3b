/*
 * Renames an unusable file in place to "<name>.unreadable-<uuid>", moving each existing companion
 * to the matching new name before the file itself. With onlyCopy it then removes the copies set
 * aside earlier for the same name. Each failure returns nothing and, when why is given, a message
 * naming the entry that failed, with the errno text.
 */
#include "Platform/SetAside.hpp"


#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Platform/EntryRemoval.hpp"
#include "Platform/Uuid.hpp"

namespace quorvane {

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
        // A companion that does not exist (ENOENT) is skipped. Any other error stops before the
        // file moves, and companions already renamed keep their new names.
        if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
            return fail(name + std::string(suffix));
        }
    }
    if (::rename(path.c_str(), (dir / aside).c_str()) != 0) {
        return fail(name);
    }
    if (onlyCopy) {
        // Earlier copies and their companions go; never followed, a link goes itself.
        removeEntriesNamed(dir.empty() ? "." : dir, [&](std::string_view entry) {
            // This matches every earlier "<name>.unreadable-…" entry and its companions. The new
            // copy and its companions all start with aside, so they are spared.
            return entry.starts_with(prefix) && !entry.starts_with(aside);
        });
    }
    return aside;
}

}  // namespace quorvane
