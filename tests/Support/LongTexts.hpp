#pragma once

// Texts as long as the ones that take the property-list reader's memory past
// each of its steps: a bookmarklet, a data: URL, a pasted article as a title.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// Lengths around every size at which the reader's memory takes a new step:
// its first chunk, each doubling of it up to the largest text that still
// shares a chunk, and far beyond.
inline std::vector<std::size_t> textLengthsAroundChunkSizes() {
    std::vector<std::size_t> lengths;
    for (std::size_t step = 4 * 1024; step <= 256 * 1024; step *= 2) {
        lengths.insert(lengths.end(), {step - 1, step, step + 1});
    }
    lengths.push_back(1024 * 1024);
    return lengths;
}

// Exactly `length` bytes of UTF-8: `unit` repeated, topped up with 'z'.
inline std::string longText(std::size_t length, std::string_view unit = "a") {
    std::string text;
    text.reserve(length);
    while (text.size() + unit.size() <= length) {
        text += unit;
    }
    text.resize(length, 'z');
    return text;
}

}  // namespace quorvane::testing
