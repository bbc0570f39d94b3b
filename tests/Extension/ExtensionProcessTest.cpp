// Runs the real extension executable the way a browser does: framed JSON on
// its standard input and output, the caller's identity in its arguments.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Platform/AtomicFile.hpp"
#include "Platform/Json.hpp"
#include "Platform/PropertyListSerialization.hpp"
#include "SafariPlist/BookmarkNode.hpp"
#include "SafariPlist/PlistBridge.hpp"
#include "Storage/KeychainManager.hpp"
#include "Storage/SecretServiceKeychainBackend.hpp"
#include "Support/HostProcesses.hpp"
#include "Support/TempDir.hpp"
#include "Sync/NativeMessagingHost.hpp"
#include "tools/BookmarkFileGenerator.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::TempDir;

const std::vector<std::string>& kFirefoxCaller = tools::firefoxCallerArguments();

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using quorvane::testing::ExtensionProcess;

class ExtensionProcessTest : public ::testing::Test {
  protected:
    TempDir root;
    std::filesystem::path container = root / "container";

    void SetUp() override {
        std::filesystem::create_directory(container);
        // Writing to an extension that already exited must fail, not kill the test.
        ::signal(SIGPIPE, SIG_IGN);
    }

    void writeCache(std::int64_t timestamp,
                    std::string_view tree = R"([{"id":"a","type":"bookmark","title":"A"}])") {
        root.write(
            "container/bookmarks-cache.json",
            fmt::format(R"({{"timestamp":{},"permissionStatus":"granted","tree":{}}})", timestamp, tree));
    }

    std::string exchange(const std::vector<std::string>& requests,
                         const std::vector<std::string>& environment = {}) {
        ExtensionProcess extension(container, kFirefoxCaller, environment);
        for (const auto& r : requests) {
            EXPECT_TRUE(extension.send(r));
        }
        extension.closeInput();
        std::string replies;
        while (auto r = extension.reply()) {
            replies += *r + "\n";
        }
        EXPECT_EQ(extension.wait(), 0);
        return replies;
    }
};

TEST_F(ExtensionProcessTest, MalformedFramesAreAnsweredAndTheHostCarriesOn) {
    EXPECT_EQ(exchange({"{not json", "[1,2]", R"({"action":5})", R"({"id":"a"})", R"({"action":"Create"})"}),
              "{\"error\":\"malformed message\"}\n"
              "{\"error\":\"malformed message\"}\n"
              "{\"error\":\"malformed message\"}\n"
              "{\"error\":\"malformed message\"}\n"
              "{\"error\":\"unknown action: Create\"}\n");
}

// The wait can end only once the later request has changed the file, so
// both run at once; the replies still come in the order the requests did.
TEST_F(ExtensionProcessTest, ALaterRequestRunsWhileAnEarlierOneWaits) {
    const std::string folders = "storage_quorvane_metadata_folders.json";
    root.write("container/" + folders, "{}");
    const timespec old[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (container / folders).c_str(), old, 0), 0);
    ExtensionProcess extension(container, kFirefoxCaller);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(extension.send(R"({"action":"waitForMetadataUpdate","filename":")" + folders +
                               R"(","lastMtime":1700000000000})"));
    ASSERT_TRUE(extension.send(R"({"action":"metadataModify","filename":")" + folders +
                               R"(","operation":{"type":"toggleFolderStarred","folderId":"f1"}})"));
    const auto first = extension.reply();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->starts_with(R"({"mtime":)")) << *first;
    // The wait's last iteration ends after 5 s; it ended on the change instead.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 4500ms);
    const auto second = extension.reply();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->starts_with(R"({"success":true,"newValue":{"f1":{"starred":true)")) << *second;
    extension.closeInput();
    EXPECT_EQ(extension.reply(), std::nullopt);
    EXPECT_EQ(extension.wait(), 0);
}

// A long-lived port sends several requests on one connection and tells the
// replies apart only by their order.
TEST_F(ExtensionProcessTest, FramesWrittenAtOnceAreAnsweredInTheirOrder) {
    writeCache(nowMs());
    ExtensionProcess extension(container, kFirefoxCaller);
    ASSERT_TRUE(extension.sendRaw(tools::nativeMessageFrame(R"({"action":"awaitCommand","maxIterations":2})") +
                                  tools::nativeMessageFrame(R"({"action":"checkPermission"})") +
                                  tools::nativeMessageFrame(R"({"action":"getChildren","parentId":"a"})") +
                                  tools::nativeMessageFrame(R"({"action":"openSesame"})")));
    extension.closeInput();
    EXPECT_EQ(extension.reply(), R"({"noChange":true})");
    EXPECT_EQ(extension.reply(), R"({"granted":true,"permissionStatus":"granted"})");
    EXPECT_EQ(extension.reply(), R"({"children":[]})");
    EXPECT_EQ(extension.reply(), R"({"error":"unknown action: openSesame"})");
    EXPECT_EQ(extension.reply(), std::nullopt);
    EXPECT_EQ(extension.wait(), 0);
}

// The request under way is a wait that the test ends by updating the cache
// after the input ended.
TEST_F(ExtensionProcessTest, TheEndOfInputFinishesTheRequestsUnderWay) {
    struct Case {
        const char* name;
        std::string tail;
        int status;
    } cases[] = {
        {"end of input between frames", "", 0},
        {"a frame that claims 1 GiB", std::string("\x00\x00\x00\x40", 4), 1},
        {"input that ends inside a frame", tools::nativeMessageFrame(R"({"action":"get"})").substr(0, 9), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeCache(200);
        ExtensionProcess extension(container, kFirefoxCaller);
        ASSERT_TRUE(extension.send(R"({"action":"waitForUpdate","lastTimestamp":200})"));
        ASSERT_TRUE(extension.sendRaw(c.tail));
        extension.closeInput();
        std::this_thread::sleep_for(50ms);
        writeCache(201, "[]");
        EXPECT_EQ(extension.reply(), R"({"tree":[],"timestamp":201,"permissionStatus":"granted"})");
        EXPECT_EQ(extension.reply(), std::nullopt);
        EXPECT_EQ(extension.wait(), c.status);
    }
}

TEST_F(ExtensionProcessTest, AReplyAboveOneMebibyteBecomesAnError) {
    writeCache(nowMs(),
               fmt::format(R"([{{"id":"big","type":"bookmark","title":"{}"}}])", std::string(1 << 20, 't')));
    EXPECT_EQ(exchange({R"({"action":"getTree"})"}), "{\"error\":\"reply_too_large\"}\n");
    EXPECT_EQ(exchange({R"({"action":"getChildren","parentId":"big"})"}), "{\"children\":[]}\n");
}

// A browser takes no message above 1 MiB, which a tree of 10k bookmarks
// exceeds; the reason and the size go to the log the browser keeps.
TEST_F(ExtensionProcessTest, ATenThousandBookmarkTreeIsRefusedWithOneLogLine) {
    const std::filesystem::path plist = root / "Bookmarks.plist";
    ASSERT_TRUE(writeFileAtomically(
        plist, PropertyListSerialization::write(tools::BookmarkFileGenerator(10000, 1).generate())));
    json::value tree = BookmarkNode::toJson(PlistBridge(plist).readBookmarks());
    const std::string treeText = serializeJson(tree);
    const std::int64_t stamp = nowMs();
    writeCache(stamp, treeText);
    const std::size_t size = serializeJson(json::object{{"tree", std::move(tree)},
                                                        {"timestamp", stamp},
                                                        {"stale", false},
                                                        {"permissionStatus", "granted"}})
                                 .size();
    ASSERT_GT(size, 1u << 20);

    EXPECT_EQ(exchange({R"({"action":"getTree"})"}), "{\"error\":\"reply_too_large\"}\n");
    const std::string log = readWholeFile(root / "container.stderr").value_or("");
    std::size_t lines = 0;
    for (std::size_t at = log.find("Refused the reply"); at != std::string::npos;
         at = log.find("Refused the reply", at + 1)) {
        ++lines;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find("\"getTree\""), std::string::npos) << line;
        EXPECT_NE(line.find(std::to_string(size) + " bytes"), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("error"), std::string::npos) << log;
}

// A cache of 70 KB whose long string holds an escape, then a character that
// the end of a read's first 64 KiB piece cuts, then 4 KiB more of it: as a
// node's "id", as a node's "title" (counted from the node's start, where its
// own read starts) and as "permissionStatus". Every reply is what the parsed
// cache gives, and the host lives on to answer the next request.
TEST_F(ExtensionProcessTest, AStringCutInsideACharacterBetweenTwoPiecesReadsAsTheParsedCache) {
    std::string cutText;
    for (int i = 0; i < 1500; ++i) {
        cutText += "\u65e5";
    }
    // `before`, white space, `head` and `rest`, the white space as long as
    // puts the end of `head` `at` bytes into the text.
    const auto place = [](std::string_view before, std::string_view head, std::size_t at,
                          std::string_view rest) {
        return fmt::format("{}{}{}{}", before, std::string(at - before.size() - head.size(), ' '), head,
                           rest);
    };
    const std::string rest = cutText + R"("}],"timestamp":1,"permissionStatus":"granted"})";
    const std::string idCache = place("", R"({"tree":[{"id":"\"x)", 65534, rest);
    const std::string nodeStart = R"({"tree":[)";
    const std::string titleCache =
        place(nodeStart + R"({"id":"t",)", R"("title":"\"x)", nodeStart.size() + 65534, rest);
    const std::string statusCache =
        place(R"({"tree":[{"id":"p"}],"timestamp":1,)", R"("permissionStatus":"\"x)", 65534, cutText + "\"}");

    const auto message = [](std::string_view action, std::string_view key, std::string_view value) {
        return serializeJson(json::object{{"action", action}, {key, value}});
    };
    const auto reply = [](std::string_view key, const json::value& value) {
        return serializeJson(json::object{{key, value}}) + "\n";
    };
    {
        SCOPED_TRACE("a long id");
        root.write("container/bookmarks-cache.json", idCache);
        const json::value node = parseJson(idCache)->at("tree").at(0);
        const std::string id(node.at("id").as_string());
        EXPECT_EQ(exchange({message("get", "id", "b"), message("get", "id", id),
                            message("getChildren", "parentId", id), message("get", "id", id)}),
                  reply("node", nullptr) + reply("node", node) + reply("children", json::array()) +
                      reply("node", node));
    }
    {
        SCOPED_TRACE("a long title");
        root.write("container/bookmarks-cache.json", titleCache);
        const json::value node = parseJson(titleCache)->at("tree").at(0);
        EXPECT_EQ(exchange({message("get", "id", "t"), message("get", "id", "t")}),
                  reply("node", node) + reply("node", node));
    }
    {
        SCOPED_TRACE("a long permission status");
        root.write("container/bookmarks-cache.json", statusCache);
        json::object cache = parseJson(statusCache)->as_object();
        const json::value& status = cache.at("permissionStatus");
        EXPECT_EQ(
            exchange({R"({"action":"checkPermission"})", R"({"action":"waitForUpdate","lastTimestamp":0})"}),
            serializeJson(json::object{{"granted", false}, {"permissionStatus", status}}) + "\n" +
                serializeJson(json::object{
                    {"tree", cache.at("tree")}, {"timestamp", 1}, {"permissionStatus", status}}) +
                "\n");
    }
}

TEST_F(ExtensionProcessTest, CheckPermissionLongAfterTheLastEditWhileTheApplicationRuns) {
    writeCache(nowMs() - 3600 * 1000);
    EXPECT_EQ(exchange({R"({"action":"checkPermission"})"}),
              "{\"granted\":false,\"permissionStatus\":\"granted\"}\n");

    const int lock = ::open((container / "host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(exchange({R"({"action":"checkPermission"})"}),
              "{\"granted\":true,\"permissionStatus\":\"granted\"}\n");
    ::close(lock);
}

TEST_F(ExtensionProcessTest, OnlyAllowedCallersAreServed) {
    struct Case {
        std::vector<std::string> arguments;
        bool served;
    } cases[] = {
        {{}, false},
        {{"chrome-extension://someone-else/"}, false},
        {{"/tmp/manifest.json", "evil@example.org"}, false},
        {{"quorvane@app.quorvane"}, true},
        {kFirefoxCaller, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        ExtensionProcess extension(container, c.arguments);
        // A refused caller may be gone before the request is written.
        EXPECT_TRUE(extension.send(R"({"action":"getIdentity"})") || !c.served);
        extension.closeInput();
        EXPECT_EQ(extension.reply(),
                  c.served ? std::optional<std::string>(R"({"identity":null})") : std::nullopt);
        const int status = extension.wait();
        EXPECT_EQ(status == 0, c.served) << status;
    }
}

TEST_F(ExtensionProcessTest, AClosedOutputDoesNotCrashTheHost) {
    writeCache(nowMs());
    ExtensionProcess extension(container, kFirefoxCaller);
    extension.closeOutput();
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(extension.send(R"({"action":"getTree"})"));
    }
    extension.closeInput();
    EXPECT_EQ(extension.wait(), 0);
}

// The settings' tokens through the real keyring: the private one that
// scripts/with-keyring starts for the test run. Nothing else touches the token item.
TEST_F(ExtensionProcessTest, SettingsTokensLiveInTheKeyringAndNeverInTheFile) {
    const char* flag = std::getenv("QUORVANE_TEST_KEYRING");
    if (flag == nullptr || std::string_view(flag) != "1" || !SecretServiceKeychainBackend::serviceAnswers()) {
        GTEST_SKIP() << "no private Secret Service (run through scripts/run-tests or scripts/with-keyring)";
    }
    SecretServiceKeychainBackend keyring;
    const KeychainQuery tokenItem = KeychainManager::oauthTokenQuery();
    keyring.remove(tokenItem);
    root.write("container/storage_pagecellar_settings.json", R"({"theme":"light"})");

    EXPECT_EQ(exchange({R"({"action":"storageSet","items":{"pagecellar_settings":)"
                        R"({"theme":"dark","cloudSync":{"accessToken":"tok-7c1e","deviceName":"Mac"}}}})"}),
              "{\"success\":true,\"oldValues\":{\"pagecellar_settings\":{\"theme\":\"light\"}}}\n");
    EXPECT_EQ(root.read("container/storage_pagecellar_settings.json"),
              R"({"theme":"dark","cloudSync":{"deviceName":"Mac"}})");
    std::string stored;
    EXPECT_EQ(keyring.copyData(tokenItem, &stored), KeychainStatus::success);
    EXPECT_EQ(stored, R"({"accessToken":"tok-7c1e","refreshToken":null,"tokenExpiry":null})");

    // A later process merges the token back for the scripts.
    EXPECT_EQ(
        exchange({R"({"action":"storageGet","keys":"pagecellar_settings"})"}),
        R"({"pagecellar_settings":{"theme":"dark","cloudSync":{"deviceName":"Mac","accessToken":"tok-7c1e"}}})"
        "\n");
    EXPECT_EQ(root.read("container.stderr").find("tok-7c1e"), std::string::npos);
    keyring.remove(tokenItem);
}

TEST_F(ExtensionProcessTest, WithoutAKeyringTheSettingsAndTheirTokensStayAsTheyWere) {
    const std::string settings = R"({"theme":"light","cloudSync":{"deviceName":"Old"}})";
    root.write("container/storage_pagecellar_settings.json", settings);
    const std::vector<std::string> noBus = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                            (root / "no-bus").string()};
    EXPECT_EQ(exchange({R"({"action":"storageSet","items":{"pagecellar_settings":)"
                        R"({"theme":"dark","cloudSync":{"accessToken":"tok-51d0","deviceName":"Mac"}}}})"},
                       noBus),
              "{\"error\":\"storageSet: token store failed\"}\n");
    EXPECT_EQ(root.read("container/storage_pagecellar_settings.json"), settings);
    EXPECT_EQ(exchange({R"({"action":"storageGet","keys":"pagecellar_settings"})"}, noBus),
              R"({"pagecellar_settings":{"theme":"light","cloudSync":{"deviceName":"Old"}}})"
              "\n");
    EXPECT_EQ(root.read("container.stderr").find("tok-51d0"), std::string::npos);
}

// The browser starts the extension for every one-shot message, so a start
// loads no library that only a few actions need: these are opened on first
// use. What every action needs is linked in, the C++ runtime too (but for the
// sanitizers' builds, whose runtimes bring it).
TEST_F(ExtensionProcessTest, AStartLoadsNoLibraryThatFewActionsNeed) {
    const std::filesystem::path listing = root / "ldd.txt";
    tools::SpawnedProcess ldd("/usr/bin/ldd", {{tools::bundledExtension(testing::buildDirectory()).string()},
                                               {},
                                               {},
                                               listing});
    ASSERT_TRUE(ldd.started());
    ASSERT_EQ(ldd.wait(10s), 0);
    const std::string libraries = root.read("ldd.txt");
    ASSERT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
    for (const char* library : {"libcrypto", "libssl", "libsecret", "libglib", "libgio", "libgobject",
                                "libicu", "libboost", "libfmt", "libuuid"}) {
        EXPECT_EQ(libraries.find(library), std::string::npos) << library << " in\n" << libraries;
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(libraries.find("libstdc++"), std::string::npos) << libraries;
#endif
}

// A key long enough that the lock file's name is derived with the digest,
// which the extension loads only now.
TEST_F(ExtensionProcessTest, ALongNameIsDerivedWithTheDigestOnFirstUse) {
    const std::string key(240, 'k');
    EXPECT_EQ(exchange({R"({"action":"storageSet","items":{")" + key + R"(":1}})"}),
              "{\"success\":true,\"oldValues\":{}}\n");
    EXPECT_EQ(exchange({R"({"action":"storageGet","keys":")" + key + R"("})"}), "{\"" + key + "\":1}\n");
    // "storage_" + key + ".json" + ".lock" is three bytes too long for a name.
    EXPECT_TRUE(std::filesystem::exists(
        container / ".coordination" /
        ("storage_" + std::string(177, 'k') +
         "~c95a84a4598726569bc74d5988b0294b2d81715c38ef8a723e61647e43de6292.lock")));
}

// A figure from /proc/<pid>/status ("VmRSS" in kB, "Threads"); -1 when absent.
long statusFigure(pid_t pid, std::string_view key) {
    std::istringstream lines(
        quorvane::readWholeFile("/proc/" + std::to_string(pid) + "/status").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

TEST_F(ExtensionProcessTest, AFifoInTheContainerGetsAnAnswerNotAHang) {
    ASSERT_EQ(::mkfifo((container / "bookmarks-cache.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((container / "host.lock").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange({R"({"action":"getTree"})"}), "{\"error\":\"no_cache\",\"tree\":[]}\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ExtensionProcessTest, PipelinedRequestsWithTheOutputUnreadKeepTheHostBounded) {
    // A cache of about 300 KB, as a large bookmark collection gives.
    std::string tree = "[";
    for (int i = 0; i < 3000; ++i) {
        tree += fmt::format(
            R"({}{{"id":"id-{}","type":"bookmark","title":"Bookmark {}","url":"https://example.com/{}/{}"}})",
            i == 0 ? "" : ",", i, i, i, std::string(40, 'p'));
    }
    writeCache(nowMs(), tree + "]");
    constexpr int kRequests = 100;
    ExtensionProcess extension(container, kFirefoxCaller);
    std::thread sender([&] {
        for (int i = 0; i < kRequests; ++i) {
            extension.send(R"({"action":"getTree"})");
        }
        extension.closeInput();
    });
    // Nothing is read for a while: the host must wait instead of growing.
    long rss = 0;
    long threads = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        rss = std::max(rss, statusFigure(extension.pid(), "VmRSS"));
        threads = std::max(threads, statusFigure(extension.pid(), "Threads"));
    }
    EXPECT_LE(threads, static_cast<long>(kMaxRunningRequests) + 4);
    EXPECT_LT(rss, 400 * 1024) << "kB";
    std::printf("while unread: %ld kB resident, %ld threads\n", rss, threads);
    int answered = 0;
    while (auto reply = extension.reply(30s)) {
        EXPECT_TRUE(reply->starts_with(R"({"tree":[{"id":"id-0")")) << reply->substr(0, 80);
        ++answered;
    }
    sender.join();
    EXPECT_EQ(answered, kRequests);
    EXPECT_EQ(extension.wait(), 0);
}

}  // namespace
}  // namespace quorvane
