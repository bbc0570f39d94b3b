/*
 * Counts the installed copies of the application by reading the extension's host manifest from
 * every per-user and system-wide host directory. scan collects each manifest's "path", notes
 * whether any of them names an executable file, and maps the paths to their bundles through
 * hostAppPaths. The background variants run scan on the registry's serial queue, filter the copies
 * there and post the result to the main queue. performUnlessDuplicated and
 * reportDuplicatesIfNeeded then act on the count.
 */
#include "App/Browsers/PluginKitRegistry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "App/Browsers/HostManifestRegistrar.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "Platform/Paths.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kPlugInsMarker = "/Contents/PlugIns/";

}  // namespace

PluginKitRegistry::Locations PluginKitRegistry::Locations::current() {
    // The system root is "/" here; other values let the system-wide directories be looked for
    // elsewhere.
    return Locations{desktopHomeDirectory(), configHomeDirectory(), "/"};
}

PluginKitRegistry::PluginKitRegistry(MainQueue& mainQueue, Locations locations)
    : mainQueue_(mainQueue), locations_(std::move(locations)) {}

std::vector<std::filesystem::path> PluginKitRegistry::manifestDirectories() const {
    std::vector<std::filesystem::path> directories;
    for (const auto& browser : HostManifestRegistrar::knownBrowsers(locations_.home, locations_.configHome)) {
        directories.push_back(browser.hostsDirectory);
    }
    // Hosts installed for every user: a system-wide copy counts as well.
    for (const char* system :
         {"etc/opt/chrome/native-messaging-hosts", "etc/chromium/native-messaging-hosts",
          "etc/opt/edge/native-messaging-hosts", "usr/lib/mozilla/native-messaging-hosts",
          "usr/lib64/mozilla/native-messaging-hosts"}) {
        // The entries have no leading slash because appending an absolute path to a
        // std::filesystem::path replaces it, which would ignore systemRoot.
        directories.push_back(locations_.systemRoot / system);
    }
    return directories;
}

PluginKitRegistry::Scan PluginKitRegistry::scan() const {
    Scan result;
    std::vector<std::string> executables;
    for (const auto& directory : manifestDirectories()) {
        auto text = readWholeFile(directory / std::string(kManifestName));
        auto manifest = text ? parseJson(*text) : std::nullopt;
        // A manifest that is missing, unreadable or not an object is skipped, as is one without a
        // string "path".
        if (!manifest || !manifest->is_object()) {
            continue;
        }
        auto path = jsonString(manifest->get_object(), "path");
        if (!path) {
            continue;
        }
        // A single manifest naming an executable file enables the extension, even when other
        // manifests point at removed copies.
        result.extensionEnabled = result.extensionEnabled || isExecutableFile(*path);
        executables.push_back(std::move(*path));
    }
    result.copies = hostAppPaths(executables);
    return result;
}

std::optional<std::string> PluginKitRegistry::hostAppPath(std::string_view executablePath) {
    const auto marker = executablePath.rfind(kPlugInsMarker);
    if (marker == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = executablePath.substr(marker + kPlugInsMarker.size());
    std::string_view plugIn = rest.substr(0, rest.find('/'));
    // marker == 0 would give an empty bundle path. "/a/Q.app/Contents/PlugIns/E.appex/E" gives
    // "/a/Q.app", and a path whose next component does not end in ".appex" gives nothing.
    if (!plugIn.ends_with(".appex") || marker == 0) {
        return std::nullopt;
    }
    return std::string(executablePath.substr(0, marker));
}

std::vector<std::string> PluginKitRegistry::hostAppPaths(const std::vector<std::string>& executablePaths) {
    std::vector<std::string> copies;
    for (const auto& executable : executablePaths) {
        auto copy = hostAppPath(executable);
        // The linear search keeps only the first occurrence, so one copy registered with two
        // browsers counts once.
        if (copy && std::find(copies.begin(), copies.end(), *copy) == copies.end()) {
            copies.push_back(std::move(*copy));
        }
    }
    return copies;
}

bool PluginKitRegistry::fileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

void PluginKitRegistry::scanWithStateInBackground(Filter filter, ScanCompletion completion) {
    queue_.async([this, filter = std::move(filter), completion = std::move(completion)]() mutable {
        Scan found = scan();
        // The filter runs here on the registry's queue, not on the main thread.
        std::erase_if(found.copies, [&](const std::string& copy) { return !filter(copy); });
        mainQueue_.post([found = std::move(found), completion = std::move(completion)]() mutable {
            completion(std::move(found));
        });
    });
}

void PluginKitRegistry::scanInBackground(Filter filter, Completion completion) {
    scanWithStateInBackground(std::move(filter), [completion = std::move(completion)](Scan found) {
        completion(std::move(found.copies));
    });
}

Alert PluginKitRegistry::duplicateAlert() {
    return Alert{std::string(kAlertMessage),
                 std::string(kAlertInformative),
                 {"Open Safari Extensions Settings", "Later"},
                 std::nullopt};
}

void PluginKitRegistry::showDuplicateAlert(ModalRunner& runner, BrowserLaunching& browser) {
    // The first button is "Open Safari Extensions Settings"; "Later" or any other result does
    // nothing.
    if (runner.runModal(duplicateAlert()) == ModalRunner::kFirstButton) {
        browser.openExtensionSettings();
    }
}

bool PluginKitRegistry::performUnlessDuplicated(const std::vector<std::string>& copies, const Logger& logger,
                                                ModalRunner& runner, BrowserLaunching& browser,
                                                const std::function<void()>& action) {
    // Zero or one copy lets the action run; only two or more block it.
    if (copies.size() > 1) {
        logger.error("in-app extension action blocked by a duplicate ({} launched copies); showing guidance",
                     copies.size());
        showDuplicateAlert(runner, browser);
        return false;
    }
    action();
    return true;
}

std::string PluginKitRegistry::listLiteral(const std::vector<std::string>& copies) {
    std::string text = "[";
    for (std::size_t index = 0; index < copies.size(); ++index) {
        text += (index == 0 ? "\"" : ", \"") + copies[index] + "\"";
    }
    return text + "]";
}

void PluginKitRegistry::reportDuplicatesIfNeeded(const std::vector<std::string>& copies, const Logger& logger,
                                                 ModalRunner& runner, BrowserLaunching& browser) {
    // Unlike performUnlessDuplicated, this blocks nothing; the check only logs and shows the
    // alert.
    if (copies.size() <= 1) {
        return;
    }
    logger.error("duplicate Safari extension detected: {} launched copies: {}", copies.size(),
                 listLiteral(copies));
    showDuplicateAlert(runner, browser);
}

}  // namespace quorvane
