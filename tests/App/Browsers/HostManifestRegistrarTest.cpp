/*
 * Tests HostManifestRegistrar, which writes the native-messaging host manifest that points
 * browsers at the extension executable. Each test builds a home in a temporary directory. Only
 * browsers whose folders exist get a manifest. The chromium-style folders get allowed_origins, and
 * only when a chrome-extension origin is allowed; the ~/.mozilla folder gets allowed_extensions.
 * registerHosts returns just the files it wrote, so an unchanged rerun returns nothing. The tests
 * also cover a profile found only under the config home, and manifests that belong to someone
 * else.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "App/Browsers/HostManifestRegistrar.hpp"
#include "Platform/Json.hpp"
#include "Platform/Log.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using quorvane::testing::TempDir;

TEST(HostManifestRegistrar, WritesForInstalledBrowsersOnlyAndOnlyWhenDifferent) {
    TempDir home;
    std::filesystem::create_directories(home / ".config/chromium");
    std::filesystem::create_directories(home / ".mozilla");
    HostManifestRegistrar registrar(home.path(),
                                    "/opt/Quorvane.app/Contents/PlugIns/Quorvane Extension.appex/x",
                                    {"quorvane@app.quorvane", "chrome-extension://abcdefghijklmnop/"});
    auto written = registrar.registerHosts();
    // Two browsers have folders, so two manifests are written, and no folder is created for the
    // absent browser.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(home / ".config/google-chrome"));

    auto chromium =
        parseJson(home.read(".config/chromium/NativeMessagingHosts/app.quorvane.quorvane.extension.json"));
    ASSERT_TRUE(chromium && chromium->is_object());
    EXPECT_EQ(jsonString(chromium->get_object(), "name"), "app.quorvane.quorvane.extension");
    EXPECT_EQ(jsonString(chromium->get_object(), "type"), "stdio");
    EXPECT_EQ(jsonString(chromium->get_object(), "path"),
              "/opt/Quorvane.app/Contents/PlugIns/Quorvane Extension.appex/x");
    EXPECT_EQ(jsonStringArray(chromium->get_object(), "allowed_origins"),
              std::vector<std::string>{"chrome-extension://abcdefghijklmnop/"});

    auto firefox =
        parseJson(home.read(".mozilla/native-messaging-hosts/app.quorvane.quorvane.extension.json"));
    ASSERT_TRUE(firefox && firefox->is_object());
    EXPECT_EQ(jsonStringArray(firefox->get_object(), "allowed_extensions"),
              std::vector<std::string>{"quorvane@app.quorvane"});

    // Already right: left alone.
    EXPECT_TRUE(registrar.registerHosts().empty());

    // A stale manifest (the bundle moved) is replaced.
    HostManifestRegistrar moved(home.path(), "/elsewhere/x",
                                {"quorvane@app.quorvane", "chrome-extension://abcdefghijklmnop/"});
    // Both files differ from what the new path needs, so both are rewritten.
    EXPECT_EQ(moved.registerHosts().size(), 2u);
}

constexpr const char* kManifestName = "app.quorvane.quorvane.extension.json";

// Masking with perms::all keeps only the rwx bits, so the checks compare plain 0700-style modes.
std::filesystem::perms permissionsOf(const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
}

// Today's Firefox keeps a new user's profile under the config home and never
// makes ~/.mozilla, but reads host manifests from ~/.mozilla only.
TEST(HostManifestRegistrar, FirefoxWithOnlyAConfigHomeProfileGetsItsManifestUnderDotMozilla) {
    struct Case {
        const char* name;
        const char* configHome;  // relative to the home; nullptr: the default ~/.config
    };
    for (const Case& c : {Case{"default config home", nullptr}, Case{"XDG_CONFIG_HOME", "xdg"}}) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const std::filesystem::path config = c.configHome ? home / c.configHome : home / ".config";
        // A profile folder under the config home is what marks this browser as installed here.
        std::filesystem::create_directories(config / "mozilla/firefox/x1y2z3.default-esr");
        // The config override is passed only in the XDG case; otherwise the registrar works out
        // ~/.config itself.
        HostManifestRegistrar registrar(home.path(), "/opt/Quorvane.app/x", {"quorvane@app.quorvane"},
                                        c.configHome ? std::optional(config) : std::nullopt);
        const std::filesystem::path manifest = home / ".mozilla/native-messaging-hosts" / kManifestName;
        // Exactly one manifest is written, under ~/.mozilla, not under the config home that holds
        // the profile.
        EXPECT_EQ(registrar.registerHosts(), std::vector<std::filesystem::path>{manifest});
        auto value = parseJson(home.read(".mozilla/native-messaging-hosts/" + std::string(kManifestName)));
        ASSERT_TRUE(value && value->is_object());
        EXPECT_EQ(jsonStringArray(value->get_object(), "allowed_extensions"),
                  std::vector<std::string>{"quorvane@app.quorvane"});
        // The folders the registrar creates are private to the owner: mode 0700.
        EXPECT_EQ(permissionsOf(home / ".mozilla"), std::filesystem::perms::owner_all);
        EXPECT_EQ(permissionsOf(home / ".mozilla/native-messaging-hosts"), std::filesystem::perms::owner_all);
    }
}

TEST(HostManifestRegistrar, NoChromiumManifestWithoutAChromeExtensionOrigin) {
    TempDir home;
    std::filesystem::create_directories(home / ".config/chromium/NativeMessagingHosts");
    std::filesystem::create_directories(home / ".config/google-chrome/NativeMessagingHosts");
    std::filesystem::create_directories(home / ".config/vivaldi/NativeMessagingHosts");
    const std::string executable =
        "/opt/Quorvane.app/Contents/PlugIns/Quorvane Extension.appex/Contents/MacOS/x";
    // Left by an earlier build of this bundle that admitted no extension.
    HostManifestRegistrar earlier(home.path(), executable,
                                  {"quorvane@app.quorvane", "chrome-extension://old/"});
    // Three chromium-style folders and no mozilla folder give three manifests.
    ASSERT_EQ(earlier.registerHosts().size(), 3u);
    // Another installation's manifest, and the user's own under our name: not ours.
    HostManifestRegistrar other(home.path(), "/home/me/Other.app/Contents/x", {"chrome-extension://old/"});
    home.write(".config/google-chrome/NativeMessagingHosts/" + std::string(kManifestName),
               other.manifestFor(false));
    // Same file name, but a different host name inside.
    home.write(".config/vivaldi/NativeMessagingHosts/" + std::string(kManifestName), "{\"name\": \"mine\"}");

    LogCapture log;
    HostManifestRegistrar registrar(home.path(), executable, {"quorvane@app.quorvane"});
    // Nothing is written, because the allowed list has no chrome-extension origin.
    EXPECT_TRUE(registrar.registerHosts().empty());
    // The manifest this executable wrote earlier is removed.
    EXPECT_FALSE(std::filesystem::exists(home / ".config/chromium/NativeMessagingHosts" / kManifestName));
    EXPECT_EQ(home.read(".config/google-chrome/NativeMessagingHosts/" + std::string(kManifestName)),
              other.manifestFor(false));
    // Both foreign manifests stay in place.
    EXPECT_TRUE(std::filesystem::exists(home / ".config/vivaldi/NativeMessagingHosts" / kManifestName));
    // No ~/.mozilla folder is made when nothing marks that browser installed.
    EXPECT_FALSE(std::filesystem::exists(home / ".mozilla"));

    bool explained = false;
    for (const auto& record : log.records()) {
        // One Info record must explain the missing origin, name the setting that supplies it, and
        // list every chromium-style folder found, including those whose manifest was not ours.
        if (record.level == LogLevel::Info &&
            record.message.find("QUORVANE_ALLOWED_ORIGINS") != std::string::npos &&
            record.message.find("chrome-extension://") != std::string::npos &&
            record.message.find("chromium, google-chrome, vivaldi") != std::string::npos) {
            explained = true;
        }
    }
    EXPECT_TRUE(explained) << fmt::format("{}", fmt::join(log.messages(), "\n"));
}

TEST(HostManifestRegistrar, NoBrowsersNoManifests) {
    TempDir home;
    // An empty home gets no manifest and no folders.
    HostManifestRegistrar registrar(home.path(), "/x", {"quorvane@app.quorvane"});
    EXPECT_TRUE(registrar.registerHosts().empty());
    EXPECT_FALSE(std::filesystem::exists(home / ".mozilla"));
}

}  // namespace
}  // namespace quorvane
