#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/Browsers/BrowserLauncher.hpp"
#include "App/ModalRunner.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/SerialQueue.hpp"

namespace quorvane {

// Which application copies carry the extension.
class AppRegistry {
  public:
    virtual ~AppRegistry() = default;
    virtual std::vector<std::string> queryPluginKit() const = 0;
};

// The installed copies of the extension, found through the native-messaging
// host manifests the browsers read: every copy of the application registers
// its own extension executable there, so two manifests naming two bundles
// mean two copies the browsers may start. A copy is the bundle that holds the
// extension named in a manifest's "path".
class PluginKitRegistry final : public AppRegistry {
  public:
    struct Locations {
        std::filesystem::path home;              // Firefox's per-user hosts
        std::filesystem::path configHome;        // the Chromium family's per-user hosts
        std::filesystem::path systemRoot = "/";  // system-wide hosts under /etc and /usr/lib
        static Locations current();
    };

    struct Scan {
        std::vector<std::string> copies;  // bundle paths, each once, in directory order
        bool extensionEnabled = false;    // some manifest names an existing executable
    };

    using Filter = std::function<bool(const std::string& path)>;
    using Completion = std::function<void(std::vector<std::string> copies)>;
    using ScanCompletion = std::function<void(Scan scan)>;

    static constexpr std::string_view kManifestName = "app.quorvane.quorvane.extension.json";
    static constexpr std::string_view kAlertMessage = "More than one Quorvane detected in Safari";
    static constexpr std::string_view kAlertInformative =
        "Open Safari Extension Settings, remove the extra Quorvane copy (keep the one in your Applications "
        "folder) or eject any mounted Quorvane installer, then quit and reopen Safari.";

    explicit PluginKitRegistry(MainQueue& mainQueue, Locations locations = Locations::current());
    // Waits for a scan under way; completions not yet delivered stay queued
    // on the main queue.
    ~PluginKitRegistry() override = default;

    // Where manifests are looked for: the per-user host directories of every
    // known browser, then the system-wide ones.
    std::vector<std::filesystem::path> manifestDirectories() const;

    // Reads every manifest. Blocks on the file system: never on the main thread.
    Scan scan() const;
    std::vector<std::string> queryPluginKit() const override { return scan().copies; }

    // The bundle of an extension executable: the part before the last
    // "/Contents/PlugIns/" when the next component ends in ".appex".
    static std::optional<std::string> hostAppPath(std::string_view executablePath);
    // The bundles of several executables, repeats dropped, order kept.
    static std::vector<std::string> hostAppPaths(const std::vector<std::string>& executablePaths);
    static bool fileExists(const std::string& path);

    // Scans on the registry's own thread; the completion gets the copies the
    // filter accepts, on the main queue.
    void scanInBackground(Filter filter, Completion completion);
    // The same with whether the extension is enabled.
    void scanWithStateInBackground(Filter filter, ScanCompletion completion);

    // Runs `action` when there is at most one copy; otherwise logs and shows
    // the duplicate alert. True when the action ran.
    static bool performUnlessDuplicated(const std::vector<std::string>& copies, const Logger& logger,
                                        ModalRunner& runner, BrowserLaunching& browser,
                                        const std::function<void()>& action);
    // The launch-time check: logs the copies and shows the alert when there
    // are two or more.
    static void reportDuplicatesIfNeeded(const std::vector<std::string>& copies, const Logger& logger,
                                         ModalRunner& runner, BrowserLaunching& browser);
    static void showDuplicateAlert(ModalRunner& runner, BrowserLaunching& browser);
    static Alert duplicateAlert();
    // ["/a/Quorvane.app", "/b/Quorvane.app"]
    static std::string listLiteral(const std::vector<std::string>& copies);

  private:
    MainQueue& mainQueue_;
    Locations locations_;
    SerialQueue queue_{"app.quorvane.PluginKitRegistry"};
};

}  // namespace quorvane
