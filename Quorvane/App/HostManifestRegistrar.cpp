/*
 * Writes a native-messaging host manifest for each browser whose per-user profile folder exists.
 * Each manifest points at the extension executable and lists the callers allowed to start it. The
 * constructor sorts the allowed callers once into Chromium origins and Firefox add-on ids.
 * registerHosts walks knownBrowsers, renders each manifest with manifestFor, and writes it only
 * when the file's bytes differ, so repeated launches leave current files untouched.
 */
#include "App/HostManifestRegistrar.hpp"

#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "Platform/Log.hpp"
#include "Platform/Paths.hpp"

namespace quorvane {

HostManifestRegistrar::HostManifestRegistrar(std::filesystem::path home,
                                             std::filesystem::path extensionExecutable,
                                             std::vector<std::string> allowedOrigins,
                                             std::optional<std::filesystem::path> configHome)
    : home_(std::move(home)),
      configHome_(configHome ? std::move(*configHome) : home_ / ".config"),
      executable_(std::move(extensionExecutable)) {
    // Chromium-family browsers name callers by origin, Firefox by add-on id.
    for (auto& origin : allowedOrigins) {
        // rfind from position 0 can only match at the start, so this is a prefix test; an empty
        // entry is dropped rather than listed as a Firefox id.
        if (origin.rfind("chrome-extension://", 0) == 0) {
            chromiumOrigins_.push_back(std::move(origin));
        } else if (!origin.empty()) {
            firefoxExtensions_.push_back(std::move(origin));
        }
    }
}

std::vector<HostManifestRegistrar::Browser> HostManifestRegistrar::knownBrowsers(
    const std::filesystem::path& home, const std::filesystem::path& config) {
    std::vector<Browser> browsers;
    // Seven Chromium-family folders sit under the config home, each keeping its hosts in
    // NativeMessagingHosts; Firefox alone lives under the home itself.
    for (const char* dir : {"chromium", "google-chrome", "google-chrome-beta", "google-chrome-unstable",
                            "BraveSoftware/Brave-Browser", "microsoft-edge", "vivaldi"}) {
        browsers.push_back({dir, config / dir, config / dir / "NativeMessagingHosts", false});
    }
    browsers.push_back({"firefox", home / ".mozilla", home / ".mozilla" / "native-messaging-hosts", true});
    return browsers;
}

std::string HostManifestRegistrar::manifestFor(bool firefox) const {
    json::object manifest;
    manifest["name"] = kNativeHostName;
    manifest["description"] = "Quorvane: native access to the Safari bookmarks";
    manifest["path"] = executable_.string();
    manifest["type"] = "stdio";
    json::array allowed;
    for (const auto& entry : firefox ? firefoxExtensions_ : chromiumOrigins_) {
        allowed.emplace_back(entry);
    }
    manifest[firefox ? "allowed_extensions" : "allowed_origins"] = std::move(allowed);
    // The trailing newline is part of the bytes registerHosts compares, so the output must stay
    // identical from run to run for an up-to-date manifest to be skipped.
    return serializeJson(manifest) + "\n";
}

std::vector<std::filesystem::path> HostManifestRegistrar::registerHosts() const {
    Logger logger("AppDelegate");
    std::vector<std::filesystem::path> written;
    for (const auto& browser : knownBrowsers()) {
        std::error_code error;
        // The error_code form does not throw; a profile root that cannot be examined counts as the
        // browser not being installed.
        if (!std::filesystem::is_directory(browser.profileRoot, error)) {
            continue;
        }
        const std::filesystem::path manifestPath =
            browser.hostsDirectory / (std::string(kNativeHostName) + ".json");
        const std::string content = manifestFor(browser.firefox);
        // A manifest that is missing or cannot be read never compares equal, so it is written.
        if (readWholeFile(manifestPath) == content) {
            continue;
        }
        if (!createDirectories(browser.hostsDirectory, 0755) ||
            !writeFileAtomically(manifestPath, content, nullptr, 0644)) {
            // One browser's failure is logged and the loop moves on; that path is left out of the
            // returned list.
            logger.error("Could not register the native-messaging host for {}", browser.name);
            continue;
        }
        written.push_back(manifestPath);
    }
    return written;
}

}  // namespace quorvane
