/*
 * Hashes text keys with XXH3, ASCII bytes as they are and any other text through its canonicalForm
 * first.
 */
#include "Join/TextKey.hpp"

#include <xxhash.h>

namespace quorvane {

std::size_t TextKeyHash::operator()(std::string_view text) const {
    if (isAscii(text)) {
        return XXH3_64bits(text.data(), text.size());
    }
    const std::string canonical = canonicalForm(text);
    return XXH3_64bits(canonical.data(), canonical.size());
}

}  // namespace quorvane
