#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "Platform/Json.hpp"

namespace quorvane {

// The surface the status page is shown on: it loads a local page, evaluates
// the controller's script calls, and reports the end of each navigation and
// each message the page posts to a named handler (as a JSON value).
class StatusPageView {
  public:
    virtual ~StatusPageView() = default;

    // Loads `page`; the page may read files inside `readableDirectory` only.
    virtual void load(const std::filesystem::path& page, const std::filesystem::path& readableDirectory) = 0;
    // The result and any script error are dropped.
    virtual void evaluate(const std::string& script) = 0;
    virtual void setNavigationObserver(std::function<void()> observer) = 0;
    virtual void setScriptMessageHandler(const std::string& name,
                                         std::function<void(const json::value& body)> handler) = 0;
};

}  // namespace quorvane
