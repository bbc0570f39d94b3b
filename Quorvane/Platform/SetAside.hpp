#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// Moves a file that cannot be used out of the way, to "<name>.unreadable-<UUID>"
// beside it, so that what it holds is kept for a person to look at instead of
// being overwritten. Each companion that exists ("<name><suffix>", a
// database's "-wal" say) moves first, to "<new name><suffix>", so the copy
// stays whole and no companion is left to be taken for the next file's. With
// `onlyCopy`, the copies set aside earlier for the same name, with their
// companions, are removed once this one stands. Returns the new name; nothing
// when the file stays where it is, with `why` saying why.
std::optional<std::string> setAsideUnreadable(const std::filesystem::path& path, std::string* why = nullptr,
                                              std::initializer_list<std::string_view> companions = {},
                                              bool onlyCopy = false);

}  // namespace quorvane
