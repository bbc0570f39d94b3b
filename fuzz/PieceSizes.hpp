#pragma once

// The sizes of the pieces a fuzzer hands a streamed read: from a byte, to
// cut every token, to past the JSON parser's own 4 KiB buffer, where a piece
// that ends inside a string's character or escape with 4 KiB more of the
// string after it takes the parser past its buffer, unless the read holds
// that character or escape back for the next piece; the largest is the one
// the streamed reads ship with.

#include <cstddef>

namespace quorvane::fuzzing {

inline constexpr std::size_t kPieceSizes[] = {
    std::size_t(-1), 1, 2, 3, 7, 16, 64, 4096, 4097, 4099, 4100, 5000, 6000, 8192, 12288, 16384};

}  // namespace quorvane::fuzzing
