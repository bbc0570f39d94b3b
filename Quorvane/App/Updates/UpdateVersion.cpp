/*
 * Parses dotted build numbers such as '1.2.30' into 64-bit parts and orders two of them part by
 * part.
 */
#include "App/Updates/UpdateVersion.hpp"

#include <algorithm>
#include <charconv>

namespace quorvane {

std::optional<std::vector<std::uint64_t>> parseDottedVersion(std::string_view text) {
    std::vector<std::uint64_t> components;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Rejects an empty part, so '', '.1', '1.' and '1..2' all fail, as does any sign or other
        // non-digit; leading zeros pass, with '01' reading as 1.
        if (part.empty() ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error != std::errc() || end != part.data() + part.size()) {
            return std::nullopt;  // too large for 64 bits
        }
        components.push_back(value);
        if (dot == std::string_view::npos) {
            return components;
        }
        start = dot + 1;
    }
}

std::optional<int> compareDottedVersions(std::string_view a, std::string_view b) {
    auto left = parseDottedVersion(a);
    auto right = parseDottedVersion(b);
    if (!left || !right) {
        // If either side does not parse, the result is nothing rather than an order.
        return std::nullopt;
    }
    // The shorter list is padded with zeros: '1.2' equals '1.2.0', and '1.10' is above '1.9'
    // because 10 > 9.
    std::size_t count = std::max(left->size(), right->size());
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t l = i < left->size() ? (*left)[i] : 0;
        std::uint64_t r = i < right->size() ? (*right)[i] : 0;
        if (l != r) {
            return l < r ? -1 : 1;
        }
    }
    return 0;
}

}  // namespace quorvane
