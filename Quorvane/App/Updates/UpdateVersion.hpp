#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane {

// A build number in dotted decimal form ("27", "1.4.2"): one or more
// components of digits, nothing else. Nothing for any other text.
std::optional<std::vector<std::uint64_t>> parseDottedVersion(std::string_view text);

// Negative, zero or positive as `a` is below, equal to or above `b`; missing
// trailing components count as 0 ("1.2" equals "1.2.0"). Nothing when either
// is not a dotted version.
std::optional<int> compareDottedVersions(std::string_view a, std::string_view b);

}  // namespace quorvane
