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
        std::filesystem::path profileRoot;  // exists when the browser is installed for this user
        std::filesystem::path hostsDirectory;
        bool firefox;
    };

    // `configHome` is where the Chromium family keeps its profiles (home/.config
    // when not given).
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
    std::filesystem::path home_;
    std::filesystem::path configHome_;
    std::filesystem::path executable_;
    std::vector<std::string> chromiumOrigins_;
    std::vector<std::string> firefoxExtensions_;
};

}  // namespace quorvane
