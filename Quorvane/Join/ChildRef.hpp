#pragma once

#include "Join/SharedText.hpp"

namespace quorvane {

// One ordered child of a folder: its type ("bookmark" or "folder", other texts
// when stored metadata says so) and its id.
struct ChildRef {
    SharedText type;
    SharedText id;

    friend bool operator==(const ChildRef& a, const ChildRef& b);
};

inline constexpr SharedText kChildTypeBookmark = SharedText::ofStatic("bookmark");
inline constexpr SharedText kChildTypeFolder = SharedText::ofStatic("folder");

}  // namespace quorvane
