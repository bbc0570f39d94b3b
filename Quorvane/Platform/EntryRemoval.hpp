#pragma once

#include <dirent.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace quorvane {

struct EntryRemoval {
    // Folders named as asked are removed with all they hold; otherwise only
    // plain files and links go and a folder of such a name stays.
    bool folders = false;
    // Only entries of this process's user: in a folder others can write to,
    // a name like ours may be someone else's.
    bool ownOnly = false;
};

// Removes the entries of `directory` whose names `matches` accepts. The names
// come from the directory's own listing and go relative to the same open
// directory, so a folder renamed meanwhile sends no removal elsewhere; no link
// is ever followed (a link goes itself, its target stays), also inside a
// folder removed whole. `matches` is asked of each name only once the whole
// listing has been read. Returns what was removed.
std::vector<std::filesystem::path> removeEntriesNamed(const std::filesystem::path& directory,
                                                      const std::function<bool(std::string_view)>& matches,
                                                      EntryRemoval how = {});

// The names a directory listing holds, but "." and "..".
std::vector<std::string> listNames(DIR* listing);

// Removes `name` in the open directory `directoryFd` as what it is: a file or
// link is unlinked, a folder emptied by a walk that follows no link and then
// removed. False when something of it stays.
bool removeTreeAt(int directoryFd, const char* name);

}  // namespace quorvane
