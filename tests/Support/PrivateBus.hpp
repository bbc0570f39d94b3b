#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "tools/SpawnedProcess.hpp"

namespace quorvane::testing {

// A bus daemon listening in `dir` that starts no service on demand, or, with
// `hungSecretService`, only a Secret Service that never answers: the bus
// starts a process for "org.freedesktop.secrets" that sleeps and never takes
// the name, so every call to the service waits for the bus's time-outs (which
// end that process after 25 s; the next call starts another).
class PrivateBus {
  public:
    explicit PrivateBus(const std::filesystem::path& dir, bool hungSecretService = false)
        : socket_(dir / "bus"), sleeperFile_(dir / "secrets.pid") {
        const std::filesystem::path config = dir / "bus.conf";
        std::string serviceDirectory;
        if (hungSecretService) {
            const std::filesystem::path services = dir / "services";
            std::filesystem::create_directories(services);
            // The bus runs Exec without a shell of its own; the pid tells the
            // destructor which process to end, since the bus leaves it running.
            std::ofstream(services / "org.freedesktop.secrets.service")
                << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sh -c 'echo $$ >\""
                << sleeperFile_.string() << "\" && exec /bin/sleep 1000'\n";
            serviceDirectory = "<servicedir>" + services.string() + "</servicedir>";
        }
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket_.string() << "</listen><auth>EXTERNAL</auth>" << serviceDirectory
            // The desktop session bus's own limits (its session.conf), not the
            // daemon's defaults: a peer may keep 50,000 calls waiting there.
            << "<limit name=\"max_incoming_bytes\">1000000000</limit>"
               "<limit name=\"max_outgoing_bytes\">1000000000</limit>"
               "<limit name=\"max_message_size\">1000000000</limit>"
               "<limit name=\"max_replies_per_connection\">50000</limit>"
            << "<policy context=\"default\">"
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
        // The sleeper first, while the bus is there to reap it.
        if (auto sleeper = secretServicePid()) {
            ::kill(*sleeper, SIGKILL);
            for (int i = 0; i < 500 && std::filesystem::exists("/proc/" + std::to_string(*sleeper)); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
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

    // The hung Secret Service's process while it runs: the bus starts it
    // for a call to the service. One just started may still be the shell
    // that becomes the sleeper.
    std::optional<pid_t> secretServicePid() const {
        for (int i = 0; i < 100; ++i) {
            long pid = 0;
            if (!(std::ifstream(sleeperFile_) >> pid) || pid <= 0) {
                return std::nullopt;
            }
            std::ifstream commandLine("/proc/" + std::to_string(pid) + "/cmdline");
            if (!commandLine) {
                return std::nullopt;
            }
            const std::string command((std::istreambuf_iterator<char>(commandLine)),
                                      std::istreambuf_iterator<char>());
            if (command == std::string("/bin/sleep\0"
                                       "1000\0",
                                       16)) {
                return static_cast<pid_t>(pid);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

  private:
    std::filesystem::path socket_;
    std::filesystem::path sleeperFile_;
    std::optional<tools::SpawnedProcess> daemon_;
};

}  // namespace quorvane::testing
