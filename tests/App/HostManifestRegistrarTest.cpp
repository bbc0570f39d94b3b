/*
 * Checks that the host-manifest registrar writes a native-messaging manifest only into browser
 * configuration directories that already exist under a temporary home. Each manifest must carry
 * the expected name, stdio type, executable path and that browser's own kind of allowed origin.
 * The tests read the size of what registerHosts returns as the number of manifests written. A
 * repeat call with the same settings therefore returns nothing, while a changed executable path
 * rewrites every existing manifest.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "App/HostManifestRegistrar.hpp"
#include "Platform/Json.hpp"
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
    // The .mozilla manifest takes the other entry, under allowed_extensions.
    EXPECT_EQ(jsonStringArray(firefox->get_object(), "allowed_extensions"),
              std::vector<std::string>{"quorvane@app.quorvane"});

    // Already right: left alone.
    EXPECT_TRUE(registrar.registerHosts().empty());

    // A stale manifest (the bundle moved) is replaced.
    HostManifestRegistrar moved(home.path(), "/elsewhere/x", {"quorvane@app.quorvane"});
    // Same home, new executable path: both existing manifests differ from what this registrar
    // would write, so both are rewritten and the count is 2.
    EXPECT_EQ(moved.registerHosts().size(), 2u);
}

// With neither browser directory present nothing is written, and no browser directory is created
// either.
TEST(HostManifestRegistrar, NoBrowsersNoManifests) {
    TempDir home;
    HostManifestRegistrar registrar(home.path(), "/x", {"quorvane@app.quorvane"});
    EXPECT_TRUE(registrar.registerHosts().empty());
    EXPECT_FALSE(std::filesystem::exists(home / ".mozilla"));
}

}  // namespace
}  // namespace quorvane
