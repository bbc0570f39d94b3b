#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Text.hpp"

namespace quorvane {

// Where an id stands in a list of row or bar item ids; ids compare
// canonically, as everywhere in the popover's model.
template <typename Text>
std::optional<std::size_t> positionOfId(const std::vector<Text>& ids, std::string_view id) {
    for (std::size_t index = 0; index < ids.size(); ++index) {
        if (textEquals(ids[index], id)) {
            return index;
        }
    }
    return std::nullopt;
}

}  // namespace quorvane
