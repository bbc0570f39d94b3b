#pragma once

#include <cstdint>

namespace quorvane {

// Counters of the container files this process has loaded, changed together.
class AppGroupReadStats {
  public:
    struct Snapshot {
        std::int64_t readCount = 0;
        std::int64_t bytesRead = 0;
    };

    static void record(std::int64_t bytes);
    static Snapshot snapshot();
};

}  // namespace quorvane
