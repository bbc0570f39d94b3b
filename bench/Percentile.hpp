#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorvane::bench {

// The value below which `fraction` of the values lie (nearest rank), for the
// "p95" statistic of repeated runs.
inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace quorvane::bench
