/*
 * Generates a random UUID with libuuid and formats it as upper-case text.
 */
#include "Platform/Uuid.hpp"

#include <uuid/uuid.h>

namespace quorvane {

std::string makeUuidString() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters plus the terminating NUL.
    char text[37];
    uuid_unparse_upper(uuid, text);
    return std::string(text);
}

}  // namespace quorvane
