#pragma once

#include <string>

namespace quorvane {

// A new random (version 4) UUID in its upper-case text form.
std::string makeUuidString();

}  // namespace quorvane
