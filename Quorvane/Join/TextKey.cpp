#include "Join/TextKey.hpp"

#include <functional>

namespace quorvane {

std::size_t TextKeyHash::operator()(std::string_view text) const {
    if (isAscii(text)) {
        return std::hash<std::string_view>{}(text);
    }
    const std::string canonical = canonicalForm(text);
    return std::hash<std::string_view>{}(canonical);
}

}  // namespace quorvane
