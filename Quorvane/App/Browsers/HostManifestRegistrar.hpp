#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

inline constexpr const char* kNativeHostName = "app.quorvane.quorvane.extension";

// Makes the extension executable known to the browsers: a native-messaging
// host manifest in the per-user directory of every installed Chromium-family
// browser and of Firefox. A manifest is rewritten only when it differs. The
// manifests are data for the browsers; nothing in them is ever run by us.
class HostManifestRegistrar {
  public:
    struct Browser {
        std::string name;
        // Any of these existing means the browser is installed for this user.
        std::vector<std::filesystem::path> profileRoots;
        std::filesystem::path hostsDirectory;
        bool firefox;
    };

    // `configHome` is where the browsers keep their settings
    // (${XDG_CONFIG_HOME:-~/.config}); by default `home`/.config.
    HostManifestRegistrar(std::filesystem::path home, std::filesystem::path extensionExecutable,
                          std::vector<std::string> allowedOrigins,
                          std::optional<std::filesystem::path> configHome = std::nullopt);

    // Every browser's per-user host directory; the registrar writes there and
    // the scan for installed copies reads there.
    static std::vector<Browser> knownBrowsers(const std::filesystem::path& home,
                                              const std::filesystem::path& configHome);
    std::vector<Browser> knownBrowsers() const { return knownBrowsers(home_, configHome_); }

    // Returns the manifests written (those already right are not listed).
    std::vector<std::filesystem::path> registerHosts() const;

    std::string manifestFor(bool firefox) const;

  private:
    bool isInstalled(const Browser& browser) const;
    // Removes a manifest of ours that names an executable of this bundle: one
    // left by a build that allowed callers this build does not.
    void removeOwnManifest(const std::filesystem::path& manifestPath) const;

    std::filesystem::path home_;
    std::filesystem::path configHome_;
    std::filesystem::path executable_;
    std::vector<std::string> chromiumOrigins_;
    std::vector<std::string> firefoxExtensions_;
};

}  // namespace quorvane
