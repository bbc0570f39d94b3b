#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tools/SpawnedProcess.hpp"

namespace quorvane::testing {

// A bus daemon that starts no service on demand, listening in `dir`.
class PrivateBus {
  public:
    explicit PrivateBus(const std::filesystem::path& dir) : socket_(dir / "bus") {
        const std::filesystem::path config = dir / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket_.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        if (std::filesystem::exists("/usr/bin/dbus-daemon")) {
            daemon_.emplace("/usr/bin/dbus-daemon",
                            tools::SpawnedProcess::Options{
                                {"--config-file=" + config.string(), "--nofork", "--nopidfile"},
                                {},
                                dir / "bus.stderr",
                                {}});
        }
    }
    ~PrivateBus() {
        if (daemon_) {
            daemon_->signal(SIGTERM);
            daemon_->wait(std::chrono::seconds(5));
        }
    }

    // Whether the daemon listens, waiting a little for it.
    bool ready() const {
        for (int i = 0; daemon_ && i < 500; ++i) {
            if (std::filesystem::exists(socket_)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string address() const { return "unix:path=" + socket_.string(); }

  private:
    std::filesystem::path socket_;
    std::optional<tools::SpawnedProcess> daemon_;
};

}  // namespace quorvane::testing
