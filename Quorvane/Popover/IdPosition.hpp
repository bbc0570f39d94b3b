#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "Platform/Text.hpp"

namespace quorvane {

// Where an id stands in a list of row or bar item ids (anything with size()
// and operator[]); ids compare canonically, as everywhere in the popover's
// model. The id is normalised once, not once per entry.
template <typename Ids>
std::optional<std::size_t> positionOfId(const Ids& ids, std::string_view id) {
    const CanonicalTextMatcher matcher(id);
    for (std::size_t index = 0; index < ids.size(); ++index) {
        if (matcher.matches(ids[index])) {
            return index;
        }
    }
    return std::nullopt;
}

}  // namespace quorvane
