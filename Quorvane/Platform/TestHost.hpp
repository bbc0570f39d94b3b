#pragma once

namespace quorvane {

// Whether this process is a test host. Only a test main turns it on; production
// code reads it and never guesses it from the environment.
class TestHost {
  public:
    static void setActive(bool active);
    static bool isActive();
};

}  // namespace quorvane
