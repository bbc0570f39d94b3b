#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Platform/CountingNotificationCenter.hpp"
#include "Platform/Json.hpp"
#include "Storage/InMemoryKeychainBackend.hpp"
#include "Storage/KeychainManager.hpp"
#include "Support/ClickDiagCapture.hpp"
#include "Support/TempDir.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"

namespace quorvane::testing {

// The application's single-instance lock, held the way the application holds it.
class HeldHostLock {
  public:
    explicit HeldHostLock(const std::filesystem::path& container) {
        fd_ = ::open((container / "host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldHostLock() { ::close(fd_); }
    HeldHostLock(const HeldHostLock&) = delete;
    HeldHostLock& operator=(const HeldHostLock&) = delete;

  private:
    int fd_ = -1;
};

// A handler over a container of the test's own, with a virtual clock, a
// counting notify center, an in-memory keychain and the click log switched on.
class HandlerActionTest : public ::testing::Test {
  protected:
    HandlerActionTest() {
        handler.useNotificationCenter(center);
        KeychainManager::useBackend(keychain);
    }
    ~HandlerActionTest() override { KeychainManager::restoreDefaults(); }

    TempDir dir;
    AppGroupManager manager{dir.path()};
    ManualClock clock;
    CountingNotificationCenter center;
    std::shared_ptr<InMemoryKeychainBackend> keychain = std::make_shared<InMemoryKeychainBackend>();
    ClickDiagCapture diag;
    SafariWebExtensionHandler handler{manager, clock};

    // The reply as compact JSON, so key order and number kinds count.
    std::string send(std::string_view action, std::string_view params = "{}") {
        return send(handler, action, params);
    }
    static std::string send(SafariWebExtensionHandler& target, std::string_view action,
                            std::string_view params) {
        auto message = parseJson(params);
        EXPECT_TRUE(message && message->is_object()) << params;
        json::object object = message->get_object();
        object["action"] = action;
        return serializeJson(target.handleMessage(action, object));
    }

    int dataUpdatedPosts() const { return center.postCount("quorvane.data.updated"); }

    // The click-log messages with each operation id replaced by A, B, ... in
    // the order the ids first appear, and every elapsed time by "Nms".
    std::vector<std::string> diagLines() const {
        static const std::regex id("id=([0-9a-f]{1,6})(?=[ ]|$)");
        static const std::regex elapsed("dt=[0-9]+ms");
        std::map<std::string, std::string> names;
        std::vector<std::string> lines;
        for (const std::string& message : diag.messages()) {
            std::string line;
            auto begin = std::sregex_iterator(message.begin(), message.end(), id);
            std::size_t last = 0;
            for (auto it = begin; it != std::sregex_iterator(); ++it) {
                auto [entry, added] =
                    names.try_emplace((*it)[1].str(), std::string(1, static_cast<char>('A' + names.size())));
                line += message.substr(last, static_cast<std::size_t>(it->position()) - last);
                line += "id=" + entry->second;
                last = static_cast<std::size_t>(it->position() + it->length());
            }
            line += message.substr(last);
            lines.push_back(std::regex_replace(line, elapsed, "dt=Nms"));
        }
        return lines;
    }
};

}  // namespace quorvane::testing
