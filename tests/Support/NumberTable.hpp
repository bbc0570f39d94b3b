#pragma once

// Doubles that a parser which does not round correctly reads one unit in the
// last place off, and the extremes of the format. A number survives a trip
// through a file or a message when it comes back with the same bits, read
// here from its own digits, never through the code under test.

#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

inline const std::vector<std::string>& numberTableLiterals() {
    static const std::vector<std::string> literals = {
        "1797441263423.2239",
        "0.1",
        "5e-324",
        "1.7976931348623157e308",
        // 2^53 + 1 written as a double: it rounds to 2^53 (ties to even).
        "9007199254740993.0",
        "-0.0",
        "1765370102451.7188",
        "1718053812937.4011",
        "2.2250738585072011e-308",
        "123456.78901234567",
    };
    return literals;
}

// The table as one JSON array, in the literals' own text.
inline std::string numberTableJson() {
    std::string text = "[";
    for (const std::string& literal : numberTableLiterals()) {
        text += (text.size() > 1 ? "," : "") + literal;
    }
    return text + "]";
}

inline std::optional<double> readDouble(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The bits of each literal of the table, as a correctly rounded reading gives them.
inline std::vector<std::uint64_t> numberTableBits() {
    std::vector<std::uint64_t> bits;
    for (const std::string& literal : numberTableLiterals()) {
        bits.push_back(std::bit_cast<std::uint64_t>(readDouble(literal).value_or(-1.0)));
    }
    return bits;
}

// The bits of the numbers of the JSON array that follows the first `marker`
// in `text` (for example "\"numbers\":"); nothing when there is no such
// array of plain numbers.
inline std::optional<std::vector<std::uint64_t>> numberBitsAfter(std::string_view text,
                                                                 std::string_view marker) {
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(at + marker.size());
    if (rest.empty() || rest[0] != '[') {
        return std::nullopt;
    }
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view list = rest.substr(1, close - 1);
    std::vector<std::uint64_t> bits;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        auto value = readDouble(list.substr(0, comma));
        if (!value) {
            return std::nullopt;
        }
        bits.push_back(std::bit_cast<std::uint64_t>(*value));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return bits;
}

// The bits of the number after each `marker` in `text`, in order (for
// example every "\"dateAdded\":" of a tree).
inline std::vector<std::uint64_t> numberBitsAfterEach(std::string_view text, std::string_view marker) {
    std::vector<std::uint64_t> bits;
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
        std::string_view rest = text.substr(at + marker.size());
        const std::size_t end = rest.find_first_of(",}]");
        auto value = readDouble(rest.substr(0, end));
        bits.push_back(value ? std::bit_cast<std::uint64_t>(*value) : ~std::uint64_t(0));
    }
    return bits;
}

}  // namespace quorvane::testing
