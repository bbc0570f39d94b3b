#include <gtest/gtest.h>

#include "Join/AppGroupDataStore.hpp"
#include "Platform/FaultInjection.hpp"
#include "Storage/AppGroupError.hpp"
#include "Storage/InMemoryKeychainBackend.hpp"
#include "Storage/KeychainManager.hpp"
#include "Support/ClickDiagCapture.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using quorvane::testing::ClickDiagCapture;
using quorvane::testing::TempDir;

class AppGroupDataStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { KeychainManager::useBackend(keychain); }
    void TearDown() override { KeychainManager::restoreDefaults(); }

    json::value fileValue(std::string_view name) const {
        auto value = parseJson(dir.read(name));
        EXPECT_TRUE(value) << name;
        return value ? *value : json::value();
    }

    TempDir dir;
    AppGroupManager appGroup{dir.path()};
    ManualClock clock;
    std::vector<std::string> posts;
    std::shared_ptr<InMemoryKeychainBackend> keychain = std::make_shared<InMemoryKeychainBackend>();
    AppGroupDataStore store{appGroup, clock, [this](std::string_view name) { posts.emplace_back(name); }};
};

TEST_F(AppGroupDataStoreTest, StartsEmptyAndReadsNothingUntilReload) {
    dir.write("storage_pagecellar_bookmarks.json", R"([{"id":"b"}])");
    EXPECT_TRUE(store.bookmarks().empty());
    EXPECT_TRUE(store.folders().empty());
    EXPECT_FALSE(store.settings());
    EXPECT_TRUE(store.cloudDevices().empty());
}

TEST_F(AppGroupDataStoreTest, LoadersKeepOnlyTheExpectedShapes) {
    struct Case {
        const char* bookmarks;
        size_t bookmarkCount;
        const char* devices;
        size_t deviceCount;
    };
    const Case cases[] = {
        {R"([{"a":1},{"b":2}])", 2, R"({"d1":{"name":"x"}})", 1},
        {R"([{"a":1},2])", 0, R"({"d1":"string"})", 0},
        {R"({"a":1})", 0, R"([{"d1":{}}])", 0},
        {R"("bare")", 0, "", 0},
        {"not json", 0, "42", 0},
        {"[]", 0, "{}", 0},
    };
    for (const auto& c : cases) {
        dir.write("storage_pagecellar_bookmarks.json", c.bookmarks);
        dir.write("storage_cachedCloudDevices.json", c.devices);
        EXPECT_EQ(store.loadBookmarks().size(), c.bookmarkCount) << c.bookmarks;
        EXPECT_EQ(store.loadCloudDevices().size(), c.deviceCount) << c.devices;
    }
}

TEST_F(AppGroupDataStoreTest, SettingsAreCompletedWithTheKeychainTokens) {
    dir.write("storage_pagecellar_settings.json", R"({"localInstallId":"x"})");
    KeychainManager::saveOAuthTokens(std::string("access-1"), std::nullopt, std::nullopt);
    auto settings = store.loadSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(serializeJson(settings->raw),
              R"({"localInstallId":"x","cloudSync":{"accessToken":"access-1"}})");

    dir.write("storage_pagecellar_settings.json", R"({"cloudSync":{"accessToken":"old","deviceId":"d"}})");
    EXPECT_EQ(serializeJson(store.loadSettings()->raw),
              R"({"cloudSync":{"accessToken":"access-1","deviceId":"d"}})");

    dir.write("storage_pagecellar_settings.json", R"("bare string")");
    EXPECT_FALSE(store.loadSettings());
}

TEST_F(AppGroupDataStoreTest, ReloadAnnouncesEachPropertyBeforeItChanges) {
    dir.write("storage_pagecellar_folders.json", R"([{"id":"f"}])");
    std::vector<std::pair<AppGroupDataStore::Property, size_t>> seen;
    store.addWillChange([&](AppGroupDataStore::Property p) { seen.emplace_back(p, store.folders().size()); });
    store.reload();
    using P = AppGroupDataStore::Property;
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].first, P::bookmarks);
    EXPECT_EQ(seen[1], std::make_pair(P::folders, size_t{0}));  // announced before the change
    EXPECT_EQ(seen[2].first, P::settings);
    EXPECT_EQ(seen[3].first, P::cloudDevices);
    EXPECT_EQ(store.folders().size(), 1u);
}

TEST_F(AppGroupDataStoreTest, IdentityHoldsWholeMilliseconds) {
    clock.setNow(Clock::WallTime(std::chrono::microseconds(1'700'000'000'123'999)));
    store.writeIdentity("CLOUD", "LOCAL");
    EXPECT_EQ(dir.read("identity.json"),
              R"({"cloudDeviceId":"CLOUD","localInstallId":"LOCAL","updatedAt":1700000000123})");
}

TEST_F(AppGroupDataStoreTest, EnsureDeviceNameTable) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nothing: no file
        bool wrote;
        std::optional<std::string> after;  // nothing: same as before
    };
    const Case cases[] = {
        {"missing file", std::nullopt, true, R"({"cloudSync":{"deviceName":"Mac - Safari"}})"},
        {"empty name", R"({"cloudSync":{"deviceName":"","deviceId":"d"},"k":1})", true,
         R"({"cloudSync":{"deviceName":"Mac - Safari","deviceId":"d"},"k":1})"},
        {"name of wrong type", R"({"cloudSync":{"deviceName":5}})", true,
         R"({"cloudSync":{"deviceName":"Mac - Safari"}})"},
        {"cloudSync not an object", R"({"cloudSync":[1]})", true,
         R"({"cloudSync":{"deviceName":"Mac - Safari"}})"},
        {"name set", R"({"cloudSync":{"deviceName":"Mine"}})", false, std::nullopt},
        {"not an object", R"([1,2])", false, std::nullopt},
        {"zero bytes", "", false, std::nullopt},
        {"damaged", "{\"cloudSync\":", false, std::nullopt},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir / "storage_pagecellar_settings.json");
        if (c.before) {
            dir.write("storage_pagecellar_settings.json", *c.before);
        }
        EXPECT_EQ(store.ensureDeviceName("Mac - Safari"), c.wrote) << c.name;
        if (c.after) {
            EXPECT_EQ(dir.read("storage_pagecellar_settings.json"), *c.after) << c.name;
        } else if (c.before) {
            EXPECT_EQ(dir.read("storage_pagecellar_settings.json"), *c.before) << c.name;
        }
    }
    AppGroupManager none(std::nullopt);
    AppGroupDataStore noContainer(none, clock);
    EXPECT_FALSE(noContainer.ensureDeviceName("Mac - Safari"));
}

TEST_F(AppGroupDataStoreTest, SettingsThatBecomeUnreadableBeforeTheChangeAreLeftAlone) {
    const std::string before = R"({"cloudSync":{}})";
    dir.write("storage_pagecellar_settings.json", before);
    int reads = 0;
    // The first look reads the file; the coordinated re-read then fails.
    FaultInjection::setHook(
        [&](std::string_view point) { return point == "readWholeFile" && ++reads >= 2 ? EIO : 0; });
    const bool wrote = store.ensureDeviceName("Mac - Safari");
    FaultInjection::clearHook();
    EXPECT_FALSE(wrote);
    EXPECT_GE(reads, 2);
    EXPECT_EQ(dir.read("storage_pagecellar_settings.json"), before);
}

TEST_F(AppGroupDataStoreTest, ToggleGivesTheNextOrderAndPosts) {
    dir.write("storage_quorvane_metadata_folders.json",
              R"({"a":{"starred":true,"starredOrder":0},"b":{"starred":true,"starredOrder":1},"c":{"x":1}})");
    EXPECT_TRUE(store.toggleFolderStarred("c"));
    auto metadata = fileValue("storage_quorvane_metadata_folders.json").as_object();
    EXPECT_EQ(jsonInt(metadata.at("c").as_object(), "starredOrder"), 2);
    EXPECT_EQ(jsonInt(metadata.at("c").as_object(), "x"), 1);
    auto firstModified = jsonNumber(metadata.at("c").as_object(), "dateModified");

    clock.advance(std::chrono::seconds(3));
    EXPECT_FALSE(store.toggleFolderStarred("c"));
    metadata = fileValue("storage_quorvane_metadata_folders.json").as_object();
    EXPECT_EQ(jsonBool(metadata.at("c").as_object(), "starred"), false);
    EXPECT_EQ(jsonInt(metadata.at("c").as_object(), "starredOrder"), 2);
    EXPECT_NE(jsonNumber(metadata.at("c").as_object(), "dateModified"), firstModified);
    EXPECT_EQ(posts, (std::vector<std::string>{"quorvane.data.updated", "quorvane.data.updated"}));
}

TEST_F(AppGroupDataStoreTest, FailedToggleThrowsPostsNothingAndTracesEnterThenFail) {
    ClickDiagCapture diag;
    std::filesystem::create_directories(dir / "storage_quorvane_metadata_folders.json" / "blocker");
    try {
        store.toggleFolderStarred("f1");
        FAIL() << "expected writeFailed";
    } catch (const AppGroupException& error) {
        EXPECT_EQ(error.error(), AppGroupError::writeFailed);
    }
    EXPECT_TRUE(posts.empty());
    auto lines = diag.messages();
    std::vector<std::string> own;
    for (const auto& line : lines) {
        if (line.rfind("AppGroupDataStore.toggleFolderStarred", 0) == 0) {
            own.push_back(line);
        }
    }
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].find("AppGroupDataStore.toggleFolderStarred ENTER id="), 0u);
    EXPECT_NE(own[0].find(" folderId=f1"), std::string::npos);
    EXPECT_NE(own[1].find(" FAIL writeFailed dt="), std::string::npos);
    EXPECT_EQ(diag.content().find(" OK newStarred="), std::string::npos);
}

TEST_F(AppGroupDataStoreTest, SetStarredOrderRewritesAndPostsEvenWhenNotStarred) {
    EXPECT_NO_THROW(store.setStarredOrder("nobody", 3));
    EXPECT_EQ(dir.read("storage_quorvane_metadata_folders.json"), "{}");
    EXPECT_EQ(posts.size(), 1u);

    dir.write("storage_quorvane_metadata_folders.json",
              R"({"a":{"starred":true,"starredOrder":0},"b":{"starred":true,"starredOrder":1}})");
    store.setStarredOrder("b", 0);
    auto metadata = fileValue("storage_quorvane_metadata_folders.json").as_object();
    EXPECT_EQ(jsonInt(metadata.at("b").as_object(), "starredOrder"), 0);
    EXPECT_EQ(jsonInt(metadata.at("a").as_object(), "starredOrder"), 1);

    std::filesystem::remove(dir / "storage_quorvane_metadata_folders.json");
    std::filesystem::create_directories(dir / "storage_quorvane_metadata_folders.json" / "blocker");
    EXPECT_THROW(store.setStarredOrder("a", 0), AppGroupException);
    EXPECT_EQ(posts.size(), 2u);
}

}  // namespace
}  // namespace quorvane
