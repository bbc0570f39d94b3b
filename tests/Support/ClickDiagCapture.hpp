#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Storage/ClickDiagLog.hpp"
#include "Support/TempDir.hpp"

namespace quorvane::testing {

// Turns the click diagnostics log on, into a file of its own, while it lives
// (tests linked with the Storage library).
class ClickDiagCapture {
  public:
    TempDir dir;

    ClickDiagCapture() {
        ClickDiagLog::setConfigurationForTesting(ClickDiagLog::Configuration{true, path()});
    }
    ~ClickDiagCapture() { ClickDiagLog::setConfigurationForTesting(std::nullopt); }
    ClickDiagCapture(const ClickDiagCapture&) = delete;
    ClickDiagCapture& operator=(const ClickDiagCapture&) = delete;

    std::filesystem::path path() const { return dir / "click-diag.log"; }
    std::string content() const { return dir.exists("click-diag.log") ? dir.read("click-diag.log") : ""; }

    // The messages of the lines, without timestamp, process and tag.
    std::vector<std::string> messages() const {
        static const std::string tag = "[CLICK-DIAG] ";
        std::vector<std::string> result;
        const std::string text = content();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string line = text.substr(start, end - start);
            const size_t at = line.find(tag);
            result.push_back(at == std::string::npos ? line : line.substr(at + tag.size()));
            start = end + 1;
        }
        return result;
    }
};

}  // namespace quorvane::testing
