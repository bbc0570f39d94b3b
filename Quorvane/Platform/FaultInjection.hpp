#pragma once

#include <functional>
#include <string_view>

namespace quorvane {

// Named points in file operations where a test can inject a failure (by
// returning an errno value) or stop the process. Production code never
// installs a hook, so a point costs one relaxed atomic load.
class FaultInjection {
  public:
    using Hook = std::function<int(std::string_view point)>;

    static void setHook(Hook hook);
    static void clearHook();

    // 0 to carry on, otherwise the errno value the operation fails with.
    static int check(std::string_view point);
};

}  // namespace quorvane
