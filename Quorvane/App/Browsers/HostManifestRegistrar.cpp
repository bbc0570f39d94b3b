/*
 * Writes a native-messaging host manifest that names the extension executable into the host
 * directory of each browser installed for the user. The constructor splits the allowed callers
 * into Chromium origins and Firefox add-on ids. registerHosts walks knownBrowsers and skips those
 * with no profile folder; for each other browser it writes manifestFor's text only when the file
 * differs. A browser family with no allowed callers instead has any manifest of ours for this
 * bundle removed, and gets one summary log line.
 */
#include "App/Browsers/HostManifestRegistrar.hpp"

#include <unistd.h>

#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "Platform/Log.hpp"
#include "Platform/Paths.hpp"

namespace quorvane {

namespace {

constexpr const char* kChromiumOriginPrefix = "chrome-extension://";

// The application bundle that holds the extension executable (the nearest
// folder named "*.app"), or the executable itself outside a bundle.
std::filesystem::path bundleRootOf(const std::filesystem::path& executable) {
    const std::filesystem::path normal = executable.lexically_normal();
    // Walks upward from the executable's folder and stops at the filesystem root, where
    // has_relative_path is false. "/opt/Q.app/Contents/PlugIns/E.appex/E" gives "/opt/Q.app",
    // because "E.appex" does not end in ".app".
    for (std::filesystem::path dir = normal.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
        const std::string name = dir.filename().string();
        // The name must be longer than four characters, so a folder named just ".app" does not
        // count.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) {
            return dir;
        }
    }
    return normal;
}

bool liesWithin(const std::filesystem::path& path, const std::filesystem::path& root) {
    const std::filesystem::path relative = path.lexically_normal().lexically_relative(root);
    // An empty relative path means the two paths cannot be related, and a leading ".." means
    // outside. With root "/opt/Q.app", the path "/opt/Other/E" becomes "../Other/E" and is
    // rejected.
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

HostManifestRegistrar::HostManifestRegistrar(std::filesystem::path home,
                                             std::filesystem::path extensionExecutable,
                                             std::vector<std::string> allowedOrigins,
                                             std::optional<std::filesystem::path> configHome)
    : home_(std::move(home)),
      configHome_(configHome ? std::move(*configHome) : home_ / ".config"),
      executable_(std::move(extensionExecutable)) {
    // Chromium-family browsers name callers by origin, Firefox by add-on id.
    for (auto& origin : allowedOrigins) {
        // rfind at position 0 is a prefix test. An origin without the prefix is taken as a Firefox
        // add-on id, and empty entries are dropped.
        if (origin.rfind(kChromiumOriginPrefix, 0) == 0) {
            chromiumOrigins_.push_back(std::move(origin));
        } else if (!origin.empty()) {
            firefoxExtensions_.push_back(std::move(origin));
        }
    }
}

std::vector<HostManifestRegistrar::Browser> HostManifestRegistrar::knownBrowsers(
    const std::filesystem::path& home, const std::filesystem::path& config) {
    std::vector<Browser> browsers;
    for (const char* dir : {"chromium", "google-chrome", "google-chrome-beta", "google-chrome-unstable",
                            "BraveSoftware/Brave-Browser", "microsoft-edge", "vivaldi"}) {
        // A Chromium-family browser counts as installed when its config folder exists, and it
        // keeps its hosts in a folder inside that one.
        browsers.push_back({dir, {config / dir}, config / dir / "NativeMessagingHosts", false});
    }
    // Newer Firefox releases keep a new user's profiles under the config home
    // and never create ~/.mozilla, yet still read host manifests only from
    // ~/.mozilla/native-messaging-hosts.
    browsers.push_back({"firefox",
                        {home / ".mozilla", config / "mozilla"},
                        home / ".mozilla" / "native-messaging-hosts",
                        true});
    return browsers;
}

bool HostManifestRegistrar::isInstalled(const Browser& browser) const {
    for (const auto& root : browser.profileRoots) {
        std::error_code error;
        // The error_code overload turns a missing or unreadable folder into "not installed"
        // instead of an exception.
        if (std::filesystem::is_directory(root, error)) {
            return true;
        }
    }
    return false;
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
    // Firefox and the Chromium family expect different keys for the list of callers.
    manifest[firefox ? "allowed_extensions" : "allowed_origins"] = std::move(allowed);
    return serializeJson(manifest) + "\n";
}

void HostManifestRegistrar::removeOwnManifest(const std::filesystem::path& manifestPath) const {
    const auto content = readWholeFile(manifestPath);
    if (!content) {
        return;
    }
    const auto parsed = parseJson(*content);
    if (!parsed || !parsed->is_object()) {
        return;
    }
    const auto name = jsonString(parsed->get_object(), "name");
    const auto path = jsonString(parsed->get_object(), "path");
    // Another installation's manifest, or one the user wrote, is not ours to remove.
    if (name != kNativeHostName || !path || !liesWithin(*path, bundleRootOf(executable_))) {
        return;
    }
    // Only a successful removal is logged; a failing unlink is passed over without a message.
    if (::unlink(manifestPath.c_str()) == 0) {
        Logger("AppDelegate")
            .info("Removed a native-messaging host manifest that admits no extension: {}",
                  manifestPath.string());
    }
}

std::vector<std::filesystem::path> HostManifestRegistrar::registerHosts() const {
    Logger logger("AppDelegate");
    std::vector<std::filesystem::path> written;
    // Indexed by the bool browser.firefox: false is 0 and true is 1.
    std::vector<std::string> withoutCallers[2];  // Chromium family, Firefox
    for (const auto& browser : knownBrowsers()) {
        if (!isInstalled(browser)) {
            continue;
        }
        const std::filesystem::path manifestPath =
            browser.hostsDirectory / (std::string(kNativeHostName) + ".json");
        // A manifest with an empty list of callers admits no extension at all.
        if ((browser.firefox ? firefoxExtensions_ : chromiumOrigins_).empty()) {
            withoutCallers[browser.firefox].push_back(browser.name);
            removeOwnManifest(manifestPath);
            continue;
        }
        const std::string content = manifestFor(browser.firefox);
        // The comparison is byte for byte against the text that would be written; a missing file
        // never matches, so it gets written.
        if (readWholeFile(manifestPath) == content) {
            continue;
        }
        // Firefox may have to get ~/.mozilla from us; new folders are the user's alone.
        if (!createDirectories(browser.hostsDirectory.parent_path(), 0700) ||
            !createDirectories(browser.hostsDirectory, 0700) ||
            !writeFileAtomically(manifestPath, content, nullptr, 0644)) {
            // A failure skips only this browser, and its manifest is left out of the returned
            // list.
            logger.error("Could not register the native-messaging host for {}", browser.name);
            continue;
        }
        logger.info("Registered the native-messaging host for {}", browser.name);
        written.push_back(manifestPath);
    }
    for (bool firefox : {false, true}) {
        if (!withoutCallers[firefox].empty()) {
            logger.info(
                "No native-messaging host manifest for {}: this build allows no extension of {}; build "
                "with the CMake option QUORVANE_ALLOWED_ORIGINS holding {} to add one",
                fmt::join(withoutCallers[firefox], ", "), firefox ? "Firefox" : "the Chromium family",
                firefox ? "the add-on id" : "its \"chrome-extension://<extension id>/\" origin");
        }
    }
    return written;
}

}  // namespace quorvane
