#pragma once

#include <string>

namespace quorvane {

// One ordered child of a folder: its type ("bookmark" or "folder", other texts
// when stored metadata says so) and its id.
struct ChildRef {
    std::string type;
    std::string id;

    friend bool operator==(const ChildRef& a, const ChildRef& b);
};

inline constexpr const char* kChildTypeBookmark = "bookmark";
inline constexpr const char* kChildTypeFolder = "folder";

}  // namespace quorvane
