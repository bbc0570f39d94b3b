#pragma once

// Fakes and helpers shared by the shell's tests.

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "App/Browsers/BrowserLauncher.hpp"
#include "App/Install/LoginItemManager.hpp"
#include "App/ModalRunner.hpp"
#include "App/URLOpening.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/MainQueue.hpp"
#include "tools/SettingsFakes.hpp"

namespace quorvane::testing {

// Keeps the URLs it is asked to open, and opens none.
struct RecordingOpener final : URLOpening {
    void open(const std::string& url) override { opened.push_back(url); }
    std::vector<std::string> opened;
};

// Answers alerts from a list (then with the last button) and keeps them.
class RecordingModalRunner final : public ModalRunner {
  public:
    explicit RecordingModalRunner(std::deque<int> answers = {}) : answers_(std::move(answers)) {}
    int runModal(const Alert& alert) override {
        shown.push_back(alert);
        if (answers_.empty()) {
            return lastButton(alert);
        }
        const int answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    std::vector<Alert> shown;

  private:
    std::deque<int> answers_;
};

class RecordingBrowser final : public BrowserLaunching {
  public:
    void openBrowser() override { calls.push_back("browser"); }
    void openExtensionSettings() override { calls.push_back("extensionSettings"); }
    std::vector<std::string> calls;
};

using tools::FakeLoginItems;

// Writes an executable shell script: a stand-in for a desktop program.
inline std::filesystem::path writeScript(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    writeFileAtomically(path, "#!/bin/sh\n" + body, nullptr, 0755);
    return path;
}

// Runs the main queue until `done` or the time is up.
inline bool runUntil(ManualMainQueue& mainQueue, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        mainQueue.runPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        result.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return result;
}

}  // namespace quorvane::testing
