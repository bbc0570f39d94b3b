#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Extended attributes of Safari's bookmarks file, as Linux keeps them. Only
// the "user." namespace belongs to the file's owner; the others belong to the
// system and are never copied.
namespace extended_attributes {

inline constexpr std::string_view kUserNamespace = "user.";

// The names in a list as listxattr returns it: split at NUL bytes, empty
// pieces and pieces that are not UTF-8 dropped, in list order.
std::vector<std::string> namesInList(std::string_view list);

// The list of names of `path` (following a link at its end): nothing on error,
// an empty list when it has none. `errorNumber` gets errno on error.
std::optional<std::string> nameList(const std::filesystem::path& path, int* errorNumber = nullptr);

// The value of one attribute, nothing when it is missing, empty or unreadable.
std::optional<std::string> value(const std::filesystem::path& path, const std::string& name);

// Whether the list names an attribute that iCloud puts on a synced file:
// "com.apple.metadata:CloudSync…" or "com.apple.CloudDocs…", case-sensitive.
// A Mac's attributes arrive on Linux in the "user." namespace, which is looked
// through.
bool hasCloudSyncAttributeName(std::string_view list);

}  // namespace extended_attributes

}  // namespace quorvane
