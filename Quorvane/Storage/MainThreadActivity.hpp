#pragma once

#include <string>

#include "Platform/Clock.hpp"

namespace quorvane {

// A process-wide stack of labels naming the long main-thread work in progress,
// so that a stall report can say what the main thread was doing. Any thread may
// push, pop and describe; every access holds one lock for the change or the
// copy alone.
class MainThreadActivity {
  public:
    MainThreadActivity() = delete;

    // Opens `label`, stamped with the clock's monotonic time.
    static void push(std::string label);
    // Closes the innermost label, whatever its name; nothing on an empty stack.
    static void pop();
    // The open labels, outermost first, each with its age:
    // "refresh(312ms) > getAllBookmarks(120ms)", or "(idle / unlabelled)".
    static std::string describe();

    // The clock that stamps and ages the labels; nullptr restores the system
    // clock. For tests, which also use `reset` to start from an empty stack.
    static void setClock(Clock* clock);
    static void reset();
};

// Pushes a label for the lifetime of the scope, so that every return path pops it.
class MainThreadActivityScope {
  public:
    explicit MainThreadActivityScope(std::string label) { MainThreadActivity::push(std::move(label)); }
    ~MainThreadActivityScope() { MainThreadActivity::pop(); }
    MainThreadActivityScope(const MainThreadActivityScope&) = delete;
    MainThreadActivityScope& operator=(const MainThreadActivityScope&) = delete;
};

}  // namespace quorvane
