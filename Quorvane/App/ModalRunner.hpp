#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Log.hpp"

namespace quorvane {

// One modal alert: its texts and its buttons, first button first.
struct Alert {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;
    // The button Escape and the window's close box choose; nothing: both do nothing.
    std::optional<std::size_t> escapeButton;
};

// Runs an alert to its answer: 1000 + the chosen button's index (1000 is the
// first button). An alert ended without a button never answers 1000.
class ModalRunner {
  public:
    static constexpr int kFirstButton = 1000;
    // The answer of an alert that closed without any of its buttons.
    static constexpr int kNoButton = 0;
    // The alert ended because the application quits (a signal, Ctrl+Q, the
    // session's end): nobody answered. The caller stores nothing, runs no
    // button's action, and goes no further, so the quit can finish and the
    // next launch asks again.
    static constexpr int kEndedByQuit = -1;

    virtual ~ModalRunner() = default;
    virtual int runModal(const Alert& alert) = 0;

    // The answer that picks the last button ("Not Now", "Later", "OK").
    static int lastButton(const Alert& alert);
};

// Answers alerts without showing them: from a list of answers, then with the
// last button. Each alert and its answer is logged, so a run without a screen
// (or a test) still tells what it would have asked.
class ScriptedModalRunner final : public ModalRunner {
  public:
    explicit ScriptedModalRunner(std::vector<int> answers = {});
    int runModal(const Alert& alert) override;

    // "1000,1001" -> {1000, 1001}; items that are not numbers are skipped.
    static std::vector<int> parseAnswers(std::string_view list);

  private:
    std::vector<int> answers_;
    std::size_t next_ = 0;
    Logger logger_;
};

// The application's runner: with QUORVANE_ALERT_RESPONSES set (even empty),
// the scripted runner over its answers; on a Qt platform that shows nothing
// (offscreen, minimal) the scripted runner with no answers, so start-up never
// waits on an alert nobody can see; otherwise the real alert window.
std::unique_ptr<ModalRunner> makeApplicationModalRunner();

}  // namespace quorvane
