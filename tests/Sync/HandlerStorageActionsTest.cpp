// "storageGet", "storageSet", "storageRemove" and "storageClear", and the
// settings' tokens, which only the keychain may hold.

#include <algorithm>

#include "Platform/Log.hpp"
#include "Sync/HandlerActionTest.hpp"

namespace quorvane {
namespace {

using namespace std::string_literals;

// Drives "storageGet", "storageSet", "storageRemove" and "storageClear" through the fixture's
// `send` against the container directory, where each key is kept in a "storage_<key>.json" file.
// Replies, file contents, diagnostic messages and data-updated post counts are checked for each
// action. The settings key "pagecellar_settings" is special: the tokens in its cloudSync object
// are split off into one keychain item on write and merged back on read, so the file, the logs and
// the diagnostics never hold them. A fake keychain that can be made unavailable or made to fail
// stores covers token writes that cannot happen. Long keys probe the 255-byte name limit of the
// files the actions create.
constexpr const char* kToken = "tok-3f9a-secret";

// Adds access to the keychain's OAuth token item and a key-order-independent view of reply
// objects.
class StorageActionsTest : public quorvane::testing::HandlerActionTest {
  protected:
    std::optional<std::string> tokenItem() const {
        // Returns nullopt when no item exists, so tests can tell "deleted" apart from "empty".
        return keychain->item(KeychainManager::oauthTokenQuery());
    }
    void putTokenItem(std::string data) {
        keychain->putItem(KeychainManager::oauthTokenQuery(), std::move(data));
    }

    // Parses the reply as a JSON object and sorts its keys, because the order that comes from
    // reading the directory is not fixed.
    std::vector<std::string> sortedKeysOf(const std::string& reply) const {
        std::vector<std::string> keys;
        const json::value parsed = *parseJson(reply);
        for (const auto& entry : parsed.get_object()) {
            keys.emplace_back(entry.key());
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }
};

TEST_F(StorageActionsTest, StorageGet) {
    dir.write("storage_a.json", R"({"x":1})");
    dir.write("storage_s.json", R"("text")");
    dir.write("storage_bad.json", "{oops");
    // Unparsable and empty files are planted so the test can show that they are left out of
    // replies.
    dir.write("storage_empty.json", "");
    // What a key with a NUL would name if it were cut short at the NUL.
    dir.write("storage_n", "1");
    // x/y.json lies outside the flat storage namespace; the "x/y" key must not reach it.
    std::filesystem::create_directory(dir / "x");
    dir.write("x/y.json", "2");
    struct Case {
        const char* params;
        const char* expected;
    } cases[] = {
        {R"({"keys":"a"})", R"({"a":{"x":1}})"},
        {R"({"keys":"missing"})", "{}"},
        {R"({"keys":"s"})", R"({"s":"text"})"},
        {R"({"keys":["s","missing","a","bad","empty"]})", R"({"s":"text","a":{"x":1}})"},
        {R"({"keys":[]})", "{}"},
        {R"({"keys":"x/y"})", "{}"},
        {R"({"keys":"../storage_a"})", "{}"},
        {R"({"keys":"n\u0000"})", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(send("storageGet", c.params), c.expected);
    }
    EXPECT_EQ(dataUpdatedPosts(), 0);
}

TEST_F(StorageActionsTest, StorageGetWithoutUsableKeysReadsEveryStoredValue) {
    dir.write("storage_a.json", "1");
    dir.write("storage_quorvane_metadata_folders.json", "{}");
    dir.write("storage_bad.json", "{");
    dir.write("write-queue.json", "{}");
    // Absent, non-string, mixed and null key lists all fall back to reading every "storage_*.json"
    // file.
    for (const char* params : {"{}", R"({"keys":5})", R"({"keys":["a",1]})", R"({"keys":null})"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(sortedKeysOf(send("storageGet", params)),
                  (std::vector<std::string>{"a", "quorvane_metadata_folders"}));
    }
}

TEST_F(StorageActionsTest, StorageGetMergesTheTokenItemIntoTheSettings) {
    struct Case {
        const char* name;
        const char* file;
        std::optional<std::string> item;
        const char* expected;
    } cases[] = {
        {"no cloudSync, no item", R"({"theme":"dark"})", std::nullopt,
         R"({"pagecellar_settings":{"theme":"dark","cloudSync":{}}})"},
        {"cloudSync not an object", R"({"cloudSync":"off"})", std::nullopt,
         R"({"pagecellar_settings":{"cloudSync":{}}})"},
        {"item with two tokens", R"({"cloudSync":{"deviceName":"Mac","accessToken":"stale"}})",
         R"({"accessToken":"A","refreshToken":null,"tokenExpiry":5})",
         R"({"pagecellar_settings":{"cloudSync":{"deviceName":"Mac","accessToken":"A","tokenExpiry":5E0}}})"},
        {"damaged item", R"({"cloudSync":{"deviceName":"Mac"}})", "not json",
         R"({"pagecellar_settings":{"cloudSync":{"deviceName":"Mac"}}})"},
        {"settings that are no object", R"([1])", R"({"accessToken":"A"})", R"({"pagecellar_settings":[1]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("storage_pagecellar_settings.json", c.file);
        keychain->remove(KeychainManager::oauthTokenQuery());
        if (c.item) {
            putTokenItem(*c.item);
        }
        EXPECT_EQ(send("storageGet", R"({"keys":"pagecellar_settings"})"), c.expected);
        // Reading never rewrites the settings file.
        EXPECT_EQ(dir.read("storage_pagecellar_settings.json"), c.file);
    }
}

TEST_F(StorageActionsTest, StorageSetWritesValuesAndRepliesTheOldOnes) {
    // Keys with no previous file contribute nothing to oldValues.
    EXPECT_EQ(send("storageSet", R"({"items":{"a":1,"s":"text"}})"), R"({"success":true,"oldValues":{}})");
    EXPECT_EQ(dir.read("storage_a.json"), "1");
    EXPECT_EQ(dir.read("storage_s.json"), R"("text")");
    dir.write("storage_bad.json", "{");
    EXPECT_EQ(send("storageSet", R"({"items":{"a":{"z":null},"s":false,"bad":[],"n":null}})"),
              R"({"success":true,"oldValues":{"a":1,"s":"text"}})");
    EXPECT_EQ(dir.read("storage_a.json"), R"({"z":null})");
    EXPECT_EQ(dir.read("storage_bad.json"), "[]");
    // A JSON null is stored as the text "null", not treated as a deletion.
    EXPECT_EQ(dir.read("storage_n.json"), "null");
    // Two posts: one for each storageSet call, whatever number of keys it wrote.
    EXPECT_EQ(dataUpdatedPosts(), 2);
}

TEST_F(StorageActionsTest, StorageSetRefusals) {
    struct Case {
        const char* params;
        const char* expected;
        int posts;
    } cases[] = {
        {"{}", R"({"error":"storageSet requires items dict"})", 0},
        {R"({"items":[["a",1]]})", R"({"error":"storageSet requires items dict"})", 0},
        {R"({"items":"a"})", R"({"error":"storageSet requires items dict"})", 0},
        // Keys that could name another file are skipped.
        {R"({"items":{"x/y":1,"../z":2,"n\u0000m":3}})", R"({"success":true,"oldValues":{}})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const int before = dataUpdatedPosts();
        EXPECT_EQ(send("storageSet", c.params), c.expected);
        // The call with only skipped keys still posts once, even though it wrote nothing.
        EXPECT_EQ(dataUpdatedPosts() - before, c.posts);
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with("storage_")) {
            names.push_back(entry.path().filename().string());
        }
    }
    // No "storage_" file was created by any case, so a skipped key writes nowhere.
    EXPECT_EQ(names, std::vector<std::string>{});
}

TEST_F(StorageActionsTest, AStorageSetThatCouldNotWriteSaysSo) {
    // A directory where the value's file belongs: the atomic replace fails.
    std::filesystem::create_directory(dir / "storage_d.json");
    // A failed key does not stop the others: "ok" is still written, but the reply reports the
    // failure.
    EXPECT_EQ(send("storageSet", R"({"items":{"d":1,"ok":2}})"), R"({"error":"storageSet: write failed"})");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "storage_d.json"));
    EXPECT_EQ(dir.read("storage_ok.json"), "2");
    // The partly failed call still posts once.
    EXPECT_EQ(dataUpdatedPosts(), 1);
}

// Tokens go to the keychain, the file keeps everything else, and storageGet shows the merged view.
TEST_F(StorageActionsTest, StorageSetMovesTheSettingsTokensIntoTheKeychain) {
    dir.write("storage_pagecellar_settings.json", R"({"theme":"light","cloudSync":{"deviceName":"Old"}})");
    putTokenItem(R"({"accessToken":"previous","refreshToken":"r0","tokenExpiry":null})");
    LogCapture logs;
    const std::string params =
        R"({"items":{"pagecellar_settings":{"theme":"dark","cloudSync":{"accessToken":")"s + kToken +
        R"(","deviceName":"Mac"}}}})";
    // The old settings come back as the file held them: no token travels back.
    EXPECT_EQ(
        send("storageSet", params),
        R"({"success":true,"oldValues":{"pagecellar_settings":{"theme":"light","cloudSync":{"deviceName":"Old"}}}})");
    EXPECT_EQ(dir.read("storage_pagecellar_settings.json"),
              R"({"theme":"dark","cloudSync":{"deviceName":"Mac"}})");
    // The new item holds all three token keys, with the absent ones set to null; it replaces the
    // "previous" item instead of merging into it.
    EXPECT_EQ(tokenItem(), R"({"accessToken":")"s + kToken + R"(","refreshToken":null,"tokenExpiry":null})");
    EXPECT_EQ(send("storageGet", R"({"keys":"pagecellar_settings"})"),
              R"({"pagecellar_settings":{"theme":"dark","cloudSync":{"deviceName":"Mac","accessToken":")"s +
                  kToken + R"("}}})");
    // The token appears neither in captured logs nor in the diagnostic file.
    EXPECT_FALSE(logs.contains(kToken));
    EXPECT_EQ(diag.content().find(kToken), std::string::npos);
}

TEST_F(StorageActionsTest, WhichTokenKeysTouchTheKeychain) {
    const std::string item = R"({"accessToken":"A","refreshToken":"R","tokenExpiry":1})";
    struct Case {
        const char* name;
        const char* cloudSync;
        std::optional<std::string> itemAfter;
        const char* file;
    } cases[] = {
        {"all three", R"({"accessToken":"a","refreshToken":"r","tokenExpiry":2.5,"x":1})",
         R"({"accessToken":"a","refreshToken":"r","tokenExpiry":2.5E0})", R"({"cloudSync":{"x":1}})"},
        {"only an expiry", R"({"tokenExpiry":7})",
         R"({"accessToken":null,"refreshToken":null,"tokenExpiry":7E0})", R"({"cloudSync":{}})"},
        {"a null access token alone deletes the item", R"({"accessToken":null})", std::nullopt,
         R"({"cloudSync":{}})"},
        {"tokens of the wrong type delete it too", R"({"accessToken":1,"tokenExpiry":"soon"})", std::nullopt,
         R"({"cloudSync":{}})"},
        {"no token key leaves it", R"({"deviceName":"Mac"})", item, R"({"cloudSync":{"deviceName":"Mac"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same item, so an item left unchanged means one the case never
        // touched.
        putTokenItem(item);
        EXPECT_EQ(
            send("storageSet", R"({"items":{"pagecellar_settings":{"cloudSync":)"s + c.cloudSync + "}}}"),
            R"({"success":true,"oldValues":{}})");
        EXPECT_EQ(tokenItem(), c.itemAfter);
        EXPECT_EQ(dir.read("storage_pagecellar_settings.json"), c.file);
        // Removing the file makes each case's oldValues come back empty.
        std::filesystem::remove(dir / "storage_pagecellar_settings.json");
    }
    // Only the settings key is special.
    EXPECT_EQ(send("storageSet", R"({"items":{"other":{"cloudSync":{"accessToken":"plain"}}}})"),
              R"({"success":true,"oldValues":{}})");
    // Under any other key, a cloudSync token is stored in the file as plain data.
    EXPECT_EQ(dir.read("storage_other.json"), R"({"cloudSync":{"accessToken":"plain"}})");
}

TEST_F(StorageActionsTest, TokensThatCannotBeStoredLeaveTheSettingsAlone) {
    const std::string settings = R"({"theme":"light","cloudSync":{"deviceName":"Old"}})";
    struct Case {
        const char* name;
        const char* cloudSync;
        bool available;
        KeychainStatus storeStatus;
    } cases[] = {
        {"no Secret Service", R"({"accessToken":"tok-unstored","deviceName":"Mac"})", false,
         KeychainStatus::success},
        {"locked keyring", R"({"refreshToken":"tok-unstored"})", true, KeychainStatus::interactionNotAllowed},
        {"a deletion that fails", R"({"accessToken":null})", false, KeychainStatus::success},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write("storage_pagecellar_settings.json", settings);
        keychain->setAvailable(c.available);
        keychain->setStoreStatus(c.storeStatus);
        LogCapture logs;
        EXPECT_EQ(send("storageSet", R"({"items":{"pagecellar_settings":{"theme":"dark","cloudSync":)"s +
                                         c.cloudSync + R"(},"other":5}})"),
                  R"({"error":"storageSet: token store failed"})");
        // When the token cannot be stored, the settings file keeps its old content, so the tokens
        // are not lost from it and the new settings are not half-applied.
        EXPECT_EQ(dir.read("storage_pagecellar_settings.json"), settings);
        // The other key in the same call is still written.
        EXPECT_EQ(dir.read("storage_other.json"), "5");
        EXPECT_FALSE(logs.contains("tok-unstored"));
    }
}

TEST_F(StorageActionsTest, StorageRemove) {
    struct Case {
        const char* params;
        const char* expected;
        const char* diagLine;  // nullptr: none
    } cases[] = {
        {R"({"keys":"a"})", R"({"success":true,"oldValues":{"a":1}})", "storageRemove keys=[a]"},
        {R"({"keys":["a","b","missing","bad"]})", R"({"success":true,"oldValues":{"a":1,"b":"two"}})",
         "storageRemove keys=[a,b,missing,bad]"},
        {R"({"keys":[]})", R"({"success":true,"oldValues":{}})", "storageRemove keys=[]"},
        {R"({"keys":"x/y"})", R"({"success":true,"oldValues":{}})", "storageRemove keys=[x/y]"},
        {R"({"keys":"a\nb\u0000"})", R"({"success":true,"oldValues":{}})",
         "storageRemove keys=[a\\nb\\u0000]"},
        {"{}", R"({"error":"storageRemove requires keys"})", nullptr},
        {R"({"keys":["a",2]})", R"({"error":"storageRemove requires keys"})", nullptr},
    };
    // Created once; x/y.json is rewritten for each case to show that no key reaches it.
    std::filesystem::create_directory(dir / "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        dir.write("storage_a.json", "1");
        dir.write("storage_b.json", R"("two")");
        dir.write("storage_bad.json", "{");
        dir.write("x/y.json", "3");
        std::filesystem::remove(diag.path());
        const int before = dataUpdatedPosts();
        EXPECT_EQ(send("storageRemove", c.params), c.expected);
        EXPECT_EQ(diag.messages(),
                  c.diagLine != nullptr ? std::vector<std::string>{c.diagLine} : std::vector<std::string>{});
        EXPECT_EQ(dataUpdatedPosts() - before, c.diagLine != nullptr ? 1 : 0);
        EXPECT_TRUE(dir.exists("x/y.json"));
    }
    // A damaged value goes without an old value.
    EXPECT_EQ(send("storageRemove", R"({"keys":"bad"})"), R"({"success":true,"oldValues":{}})");
    // The unparsable file is still deleted, even though it gives no old value.
    EXPECT_FALSE(dir.exists("storage_bad.json"));
}

TEST_F(StorageActionsTest, StorageRemoveOfTheSettingsKeepsTheTokenItem) {
    dir.write("storage_pagecellar_settings.json", R"({"cloudSync":{}})");
    putTokenItem(R"({"accessToken":"A"})");
    EXPECT_EQ(send("storageRemove", R"({"keys":"pagecellar_settings"})"),
              R"({"success":true,"oldValues":{"pagecellar_settings":{"cloudSync":{}}}})");
    EXPECT_FALSE(dir.exists("storage_pagecellar_settings.json"));
    // Removing the settings file leaves the keychain item in place.
    EXPECT_EQ(tokenItem(), R"({"accessToken":"A"})");
}

TEST_F(StorageActionsTest, RemovalsThatFailSaySo) {
    dir.write("storage_a.json", "1");
    std::filesystem::create_directory(dir / "storage_d.json");
    // The directory "storage_d.json" cannot be removed, yet "a" after it in the list is still
    // removed.
    EXPECT_EQ(send("storageRemove", R"({"keys":["d","a"]})"), R"({"error":"storageRemove: write failed"})");
    EXPECT_FALSE(dir.exists("storage_a.json"));

    dir.write("storage_a.json", "1");
    // storageClear hits the same directory, fails, and still removes the other value.
    EXPECT_EQ(send("storageClear"), R"({"error":"storageClear: write failed"})");
    EXPECT_FALSE(dir.exists("storage_a.json"));
    // Each failing call posts once.
    EXPECT_EQ(dataUpdatedPosts(), 2);
}

TEST_F(StorageActionsTest, StorageClear) {
    EXPECT_EQ(send("storageClear"), R"({"success":true,"oldValues":{}})");
    // Even an empty clear logs ENTER and DONE and posts.
    EXPECT_EQ(diag.messages(),
              (std::vector<std::string>{"storageClear ENTER",
                                        "storageClear DONE deleted=0 keys=[]; Keychain untouched"}));

    std::filesystem::remove(diag.path());
    dir.write("storage_quorvane_metadata_folders.json", R"({"f":{}})");
    // An unparsable value with a control byte in its key is removed, but without an old value.
    dir.write("storage_bad\x01.json", "{");
    dir.write("write-queue.json", "{}");
    // "storage_.json" would give an empty key; it and write-queue.json are not treated as stored
    // values and survive the clear.
    dir.write("storage_.json", "1");
    putTokenItem(R"({"accessToken":"A"})");
    EXPECT_EQ(send("storageClear"), R"({"success":true,"oldValues":{"quorvane_metadata_folders":{"f":{}}}})");
    const auto lines = diag.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "storageClear ENTER");
    // Keys follow directory order, which is not fixed, so both orders are accepted.
    EXPECT_TRUE(
        lines[1] ==
            "storageClear DONE deleted=1 keys=[quorvane_metadata_folders,bad\\u0001]; Keychain untouched" ||
        lines[1] ==
            "storageClear DONE deleted=1 keys=[bad\\u0001,quorvane_metadata_folders]; Keychain untouched")
        << lines[1];
    EXPECT_FALSE(dir.exists("storage_quorvane_metadata_folders.json"));
    EXPECT_FALSE(dir.exists("storage_bad\x01.json"));
    EXPECT_TRUE(dir.exists("write-queue.json"));
    EXPECT_TRUE(dir.exists("storage_.json"));
    EXPECT_EQ(tokenItem(), R"({"accessToken":"A"})");
    // One post for each of the two clears.
    EXPECT_EQ(dataUpdatedPosts(), 2);
}

// A key of `bytes` bytes: CJK characters of three bytes each, topped up with "k".
std::string longKey(std::size_t bytes) {
    // For example, 227 bytes gives 75 three-byte characters (225 bytes) plus "kk".
    std::string key;
    while (key.size() + 3 <= bytes) {
        key += "\u6f22";
    }
    return key + std::string(bytes - key.size(), 'k');
}

// Every name in the container and its lock directory is one the system takes.
void expectOnlyValidNames(const std::filesystem::path& dir) {
    // Walks recursively so that lock files in subdirectories are checked as well.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_LE(name.size(), 255u) << name;
        EXPECT_FALSE(name.starts_with(".qv-tmp-")) << name;
    }
}

TEST_F(StorageActionsTest, KeysUpToTheLongestFileNameAreWrittenReadRemovedAndCleared) {
    // The value's file is "storage_" + key + ".json": 13 bytes more than the
    // key. Around each boundary of what is derived from that name (the atomic
    // write's temporary name, the lock file's name, the name itself).
    for (std::size_t length : {226, 227, 228, 236, 237, 238, 241, 242}) {
        // Key lengths 226 to 242 give file names of 239 to 255 bytes, once the 13 added bytes are
        // counted.
        const std::string key = longKey(length);
        SCOPED_TRACE(length);
        const std::string one = fmt::format(R"({{"{}":[1,"v"]}})", key);
        EXPECT_EQ(send("storageSet", fmt::format(R"({{"items":{}}})", one)),
                  R"({"success":true,"oldValues":{}})");
        // The value comes back byte for byte under the long key.
        EXPECT_EQ(send("storageGet", fmt::format(R"({{"keys":"{}"}})", key)), one);
        expectOnlyValidNames(dir.path());
        // Removing returns the value that was stored as its old value.
        EXPECT_EQ(send("storageRemove", fmt::format(R"({{"keys":["{}"]}})", key)),
                  fmt::format(R"({{"success":true,"oldValues":{}}})", one));
        EXPECT_FALSE(dir.exists("storage_" + key + ".json"));
        EXPECT_EQ(send("storageGet", fmt::format(R"({{"keys":"{}"}})", key)), "{}");

        EXPECT_EQ(send("storageSet", fmt::format(R"({{"items":{}}})", one)),
                  R"({"success":true,"oldValues":{}})");
        // storageClear finds the long-named file, returns it as an old value, and deletes it.
        EXPECT_EQ(send("storageClear"), fmt::format(R"({{"success":true,"oldValues":{}}})", one));
        EXPECT_FALSE(dir.exists("storage_" + key + ".json"));
        expectOnlyValidNames(dir.path());
    }
    // One byte more and the file's own name is too long: refused, nothing left behind.
    const std::string tooLong = longKey(243);
    // 243 + 13 = 256 bytes, which is over the 255-byte limit.
    EXPECT_EQ(send("storageSet", fmt::format(R"({{"items":{{"{}":1}}}})", tooLong)),
              R"({"error":"storageSet: write failed"})");
    EXPECT_EQ(send("storageGet", fmt::format(R"({{"keys":"{}"}})", tooLong)), "{}");
    // The failed write leaves no temporary or lock file behind.
    expectOnlyValidNames(dir.path());
}

TEST_F(StorageActionsTest, WithoutAContainer) {
    AppGroupManager noContainer{std::nullopt};
    SafariWebExtensionHandler lost{noContainer, clock};
    lost.useNotificationCenter(center);
    // Without a container, reads return an empty object, not an error.
    EXPECT_EQ(send(lost, "storageGet", "{}"), "{}");
    EXPECT_EQ(send(lost, "storageGet", R"({"keys":"a"})"), "{}");
    // Nothing could be stored, so the write is no success; the tokens still
    // went to the keychain, never to a file.
    EXPECT_EQ(
        send(lost, "storageSet", R"({"items":{"pagecellar_settings":{"cloudSync":{"accessToken":"A"}}}})"),
        R"({"error":"storageSet: write failed"})");
    // The token was still split off into the item, with the absent keys stored as null.
    EXPECT_EQ(tokenItem(), R"({"accessToken":"A","refreshToken":null,"tokenExpiry":null})");
    // An empty items object writes nothing, so it succeeds even without a container.
    EXPECT_EQ(send(lost, "storageSet", R"({"items":{}})"), R"({"success":true,"oldValues":{}})");
    EXPECT_EQ(send(lost, "storageRemove", R"({"keys":"a"})"), R"({"success":true,"oldValues":{}})");
    EXPECT_EQ(send(lost, "storageClear", "{}"), R"({"success":true,"oldValues":{}})");
    // Four posts, one for each write action sent, the failed storageSet included.
    EXPECT_EQ(dataUpdatedPosts(), 4);
}

}  // namespace
}  // namespace quorvane
