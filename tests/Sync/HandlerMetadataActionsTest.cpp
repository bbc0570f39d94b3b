// "metadataModify", "waitForMetadataUpdate", "getMetadataMtime",
// "consumePendingCommands" and "awaitCommand".

#include <fcntl.h>
#include <sys/stat.h>

#include "Sync/HandlerActionTest.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Drives the handler's "metadataModify", "getMetadataMtime", "waitForMetadataUpdate",
// "consumePendingCommands" and "awaitCommand" actions through the fixture's `send` against a real
// container directory. Each test checks the JSON reply, the container files, the diagnostic trace
// and how many data-updated notifications were posted. Polling actions run on the fixture's fake
// clock, so the time they wait is read from `clock.totalSlept()` and never really elapses. A sleep
// hook can change files between polls to stand in for another writer. Handlers built on
// `AppGroupManager{std::nullopt}` cover the case where no container exists.
constexpr const char* kFolders = "storage_quorvane_metadata_folders.json";

// Adds helpers for setting file times and for building "pending-commands.json" contents whose
// timestamps follow the fixture clock.
class MetadataActionsTest : public quorvane::testing::HandlerActionTest {
  protected:
    // Sets the file's modification time to `seconds` + `nanoseconds` since 1970.
    void setModificationTime(std::string_view name, time_t seconds, long nanoseconds) {
        // The first entry is the access time and the second is the modification time; both are
        // set, but the actions under test only read the modification time.
        const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        // With flags 0, utimensat follows symlinks, and the path is built from the container
        // directory, so the current directory never matters.
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    }

    // Joins the fragments verbatim inside {"commands":[...]}, so a test can plant deliberately
    // malformed entries; for example {"a","b"} gives {"commands":[a,b]}.
    std::string commandsFile(const std::vector<std::string>& commands) const {
        std::string text = R"({"commands":[)";
        for (std::size_t i = 0; i < commands.size(); ++i) {
            text += (i > 0 ? "," : "") + commands[i];
        }
        return text + "]}";
    }
    // A command left `age` seconds before the clock's now.
    std::string command(std::string_view hash, double age) const {
        // The timestamp is in seconds, like `clock.nowSeconds()`; for example an age of 10 gives a
        // timestamp of now minus 10.
        return fmt::format(R"({{"hash":"{}","timestamp":{}}})", hash, clock.nowSeconds() - age);
    }
};

// Toggling a folder the file does not yet hold adds it as starred, rewrites the file, replies with
// the new value and posts exactly one notification.
TEST_F(MetadataActionsTest, MetadataModifyAppliesTheOperationAndTracesIt) {
    dir.write(kFolders, R"({"other":{"starred":true,"starredOrder":3,"title":"keep"}})");
    const std::string reply =
        send("metadataModify", R"({"filename":"storage_quorvane_metadata_folders.json",)"
                               R"("operation":{"type":"toggleFolderStarred","folderId":"f1"}})");
    // The existing entry is kept untouched and f1 follows it; its starredOrder is one above the
    // highest one already present (3 + 1 = 4), and dateModified comes from the fake clock.
    const std::string newValue = R"({"other":{"starred":true,"starredOrder":3,"title":"keep"},)"
                                 R"("f1":{"starred":true,"dateModified":1.7E12,"starredOrder":4}})";
    EXPECT_EQ(reply, R"({"success":true,"newValue":)" + newValue + "}");
    EXPECT_EQ(dir.read(kFolders), newValue);
    EXPECT_EQ(dataUpdatedPosts(), 1);
    // Outer id A is the action and id B is the nested storage modification; the trace is read back
    // through `diagLines()`.
    EXPECT_EQ(diagLines(),
              (std::vector<std::string>{
                  "metadataModify ENTER id=A opType=toggleFolderStarred",
                  "modifyStorageValue enter id=B filename=storage_quorvane_metadata_folders.json",
                  "modifyStorageValue id=B OK dt=Nms",
                  "metadataModify id=A OK dt=Nms",
              }));
}

// Every refusal must leave the file byte-for-byte unchanged and post nothing, whether it is
// rejected before any storage access or during dispatch.
TEST_F(MetadataActionsTest, MetadataModifyRefusals) {
    const std::string original = R"({"f1":{"starred":true,"x":[1]}})";
    struct Case {
        const char* name;
        std::string params;
        const char* reply;
        std::vector<std::string> lines;
    } cases[] = {
        {"the settings are not metadata",
         R"({"filename":"storage_pagecellar_settings.json","operation":{"type":"toggleFolderStarred","folderId":"f1"}})",
         R"({"error":"metadataModify: filename out of allowlist"})",
         {"metadataModify ENTER id=A opType=toggleFolderStarred", "metadataModify id=A FAIL allowlist"}},
        {"no file name",
         R"({"operation":{"type":"toggleFolderStarred"}})",
         R"({"error":"metadataModify: filename out of allowlist"})",
         {"metadataModify ENTER id=A opType=toggleFolderStarred", "metadataModify id=A FAIL allowlist"}},
        {"a slash",
         R"({"filename":"storage_quorvane_metadata_/../x.json","operation":{}})",
         R"({"error":"metadataModify: filename out of allowlist"})",
         {"metadataModify ENTER id=A opType=?", "metadataModify id=A FAIL allowlist"}},
        {"a NUL",
         R"({"filename":"storage_quorvane_metadata_folders.json\u0000x","operation":{}})",
         R"({"error":"metadataModify: filename out of allowlist"})",
         {"metadataModify ENTER id=A opType=?", "metadataModify id=A FAIL allowlist"}},
        {"a number",
         R"({"filename":7})",
         R"({"error":"metadataModify: filename out of allowlist"})",
         {"metadataModify ENTER id=A opType=?", "metadataModify id=A FAIL allowlist"}},
        {"no operation",
         R"({"filename":"storage_quorvane_metadata_folders.json"})",
         R"({"error":"metadataModify: missing operation"})",
         {"metadataModify ENTER id=A opType=?", "metadataModify id=A FAIL missing-operation"}},
        {"an operation without type",
         R"({"filename":"storage_quorvane_metadata_folders.json","operation":{"folderId":"f1"}})",
         R"({"error":"metadataModify: missing operation"})",
         {"metadataModify ENTER id=A opType=?", "metadataModify id=A FAIL missing-operation"}},
        {"a type that is no string",
         R"({"filename":"storage_quorvane_metadata_folders.json","operation":{"type":1}})",
         R"({"error":"metadataModify: missing operation"})",
         {"metadataModify ENTER id=A opType=?", "metadataModify id=A FAIL missing-operation"}},
        {"an unknown type",
         R"({"filename":"storage_quorvane_metadata_folders.json","operation":{"type":"renameFolder","folderId":"f1"}})",
         R"j({"error":"metadataModify: unknownOperation(\"renameFolder\")"})j",
         {"metadataModify ENTER id=A opType=renameFolder",
          "modifyStorageValue enter id=B filename=storage_quorvane_metadata_folders.json",
          "modifyStorageValue id=B OK dt=Nms",
          "metadataModify id=A DISPATCH_ERR dt=Nms err=unknownOperation(\"renameFolder\")"}},
        {"a control character in the type",
         R"({"filename":"storage_quorvane_metadata_folders.json","operation":{"type":"a\nb"}})",
         R"j({"error":"metadataModify: unknownOperation(\"a\\nb\")"})j",
         {"metadataModify ENTER id=A opType=a\\nb",
          "modifyStorageValue enter id=B filename=storage_quorvane_metadata_folders.json",
          "modifyStorageValue id=B OK dt=Nms",
          "metadataModify id=A DISPATCH_ERR dt=Nms err=unknownOperation(\"a\\\\nb\")"}},
        {"no folder id",
         R"({"filename":"storage_quorvane_metadata_folders.json","operation":{"type":"setFolderStarred"}})",
         R"j({"error":"metadataModify: missingParameter(\"folderId\")"})j",
         {"metadataModify ENTER id=A opType=setFolderStarred",
          "modifyStorageValue enter id=B filename=storage_quorvane_metadata_folders.json",
          "modifyStorageValue id=B OK dt=Nms",
          "metadataModify id=A DISPATCH_ERR dt=Nms err=missingParameter(\"folderId\")"}},
    };
    // Each case rewrites the file and deletes the diagnostic log first, so the expected trace
    // holds only that case's lines.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.write(kFolders, original);
        std::filesystem::remove(diag.path());
        EXPECT_EQ(send("metadataModify", c.params), c.reply);
        EXPECT_EQ(diagLines(), c.lines);
        // This holds even for the unknown-type and missing-folderId cases, whose trace shows a
        // completed modifyStorageValue: the rewrite stores the value it read.
        EXPECT_EQ(dir.read(kFolders), original);
    }
    // None of the cases posts, not even the ones that reached modifyStorageValue.
    EXPECT_EQ(dataUpdatedPosts(), 0);
    // The allowlist refusal stops before the settings file is ever created.
    EXPECT_FALSE(dir.exists("storage_pagecellar_settings.json"));
}

// An unknown operation still goes through the read-modify-write, so a missing file is created
// holding its parsed empty value.
TEST_F(MetadataActionsTest, ARefusedOperationOnAMissingFileLeavesAnEmptyObject) {
    EXPECT_EQ(send("metadataModify",
                   R"({"filename":"storage_quorvane_metadata_bookmarks.json","operation":{"type":"x"}})"),
              R"j({"error":"metadataModify: unknownOperation(\"x\")"})j");
    EXPECT_EQ(dir.read("storage_quorvane_metadata_bookmarks.json"), "{}");
}

TEST_F(MetadataActionsTest, MetadataModifyThatCannotWrite) {
    const std::string params =
        R"({"filename":"storage_quorvane_metadata_folders.json","operation":{"type":"toggleFolderStarred","folderId":"f"}})";
    // A directory sitting at the file's path makes the write fail while the allowlist still
    // accepts the name.
    std::filesystem::create_directory(dir / kFolders);
    EXPECT_EQ(send("metadataModify", params), R"({"error":"metadataModify: write failed"})");
    auto lines = diagLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[2].starts_with("modifyStorageValue id=B WRITE_FAILED err=")) << lines[2];
    EXPECT_EQ(lines[3], "modifyStorageValue id=B FAIL writeFailed=true encodeFailed=false dt=Nms");
    EXPECT_EQ(lines[4], "metadataModify id=A WRITE_FAILED dt=Nms");

    // A handler with no container gets a notification center so that a stray post would be
    // counted.
    AppGroupManager noContainer{std::nullopt};
    SafariWebExtensionHandler lost{noContainer, clock};
    lost.useNotificationCenter(center);
    std::filesystem::remove(diag.path());
    EXPECT_EQ(send(lost, "metadataModify", params), R"({"error":"metadataModify: write failed"})");
    EXPECT_EQ(diagLines(),
              (std::vector<std::string>{
                  "metadataModify ENTER id=A opType=toggleFolderStarred",
                  "modifyStorageValue enter id=B filename=storage_quorvane_metadata_folders.json",
                  "modifyStorageValue id=B FAIL_NO_URL",
                  "metadataModify id=A WRITE_FAILED dt=Nms",
              }));
    // Neither failing write posts a notification.
    EXPECT_EQ(dataUpdatedPosts(), 0);
}

TEST_F(MetadataActionsTest, MetadataNamesUpToTheLongestFileNameWork) {
    // The name is the file's own; the atomic write's temporary name and the
    // lock file's name add to it, so each boundary is tried from both sides.
    for (std::size_t length : {239, 240, 241, 249, 250, 251, 254, 255}) {
        // The prefix is 26 bytes, so the whole file name is exactly `length` bytes; for example
        // 255 gives 229 'n' characters.
        const std::string name = "storage_quorvane_metadata_" + std::string(length - 26, 'n');
        SCOPED_TRACE(length);
        const std::string reply =
            send("metadataModify", fmt::format(R"({{"filename":"{}","operation":{{"type":"setFolderStarred",)"
                                               R"("folderId":"f","value":true}}}})",
                                               name));
        EXPECT_EQ(reply, fmt::format(R"({{"success":true,"newValue":{}}})", dir.read(name)));
        EXPECT_TRUE(dir.read(name).starts_with(R"({"f":{"starred":true)")) << dir.read(name);
        // A successful write leaves a real modification time, so the reply cannot be the mtime of
        // 0 that a missing file gets.
        EXPECT_NE(send("getMetadataMtime", fmt::format(R"({{"filename":"{}"}})", name)), R"({"mtime":0})");
        // A refused operation rewrites the file too, through the same names.
        EXPECT_EQ(
            send("metadataModify", fmt::format(R"({{"filename":"{}","operation":{{"type":"x"}}}})", name)),
            R"j({"error":"metadataModify: unknownOperation(\"x\")"})j");
    }
    // The walk is recursive so that lock files in subdirectories are checked too, and no temporary
    // file may be left over.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        EXPECT_LE(entry.path().filename().string().size(), 255u) << entry.path();
        EXPECT_FALSE(entry.path().filename().string().starts_with(".qv-tmp-")) << entry.path();
    }
    // 26 + 230 = 256 bytes, one more than the 255 the loop reached, so even the file's own name
    // cannot be created.
    const std::string tooLong = "storage_quorvane_metadata_" + std::string(230, 'n');
    EXPECT_EQ(
        send("metadataModify", fmt::format(R"({{"filename":"{}","operation":{{"type":"setFolderStarred",)"
                                           R"("folderId":"f","value":true}}}})",
                                           tooLong)),
        R"({"error":"metadataModify: write failed"})");
    // Eight = one post per successful modify, one for each loop length; refused operations and the
    // too-long name post nothing.
    EXPECT_EQ(dataUpdatedPosts(), 8);
}

TEST_F(MetadataActionsTest, GetMetadataMtime) {
    dir.write(kFolders, "{}");
    // The reply is in milliseconds: 1'700'000'000 s × 1000 + 500'000'000 ns / 1e6 = 1700000000500,
    // which the serializer writes as 1.7000000005E12.
    setModificationTime(kFolders, 1'700'000'000, 500'000'000);
    struct Case {
        const char* params;
        const char* reply;
    } cases[] = {
        {R"({"filename":"storage_quorvane_metadata_folders.json"})", R"({"mtime":1.7000000005E12})"},
        {R"({"filename":"storage_quorvane_metadata_bookmarks.json"})", R"({"mtime":0})"},
        {R"({"filename":"storage_a.json"})", R"({"error":"getMetadataMtime: filename out of allowlist"})"},
        {R"({"filename":"storage_quorvane_metadata_/x"})",
         R"({"error":"getMetadataMtime: filename out of allowlist"})"},
        {"{}", R"({"error":"getMetadataMtime: filename out of allowlist"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(send("getMetadataMtime", c.params), c.reply);
    }
    // Without a container, the allowlist is still checked first: an allowed name gets the
    // container error, and a disallowed one gets the allowlist error.
    AppGroupManager noContainer{std::nullopt};
    SafariWebExtensionHandler lost{noContainer, clock};
    EXPECT_EQ(send(lost, "getMetadataMtime", R"({"filename":"storage_quorvane_metadata_folders.json"})"),
              R"({"error":"getMetadataMtime: no app group container"})");
    EXPECT_EQ(send(lost, "getMetadataMtime", R"({"filename":"storage_x"})"),
              R"({"error":"getMetadataMtime: filename out of allowlist"})");
}

TEST_F(MetadataActionsTest, WaitForMetadataUpdate) {
    dir.write(kFolders, "{}");
    // Here the mtime is 1700000000250 ms.
    setModificationTime(kFolders, 1'700'000'000, 250'000'000);
    const std::string changed = R"({"mtime":1.70000000025E12})";
    struct Case {
        const char* params;
        const std::string reply;
        std::chrono::milliseconds slept;
    } cases[] = {
        {R"({"filename":"storage_quorvane_metadata_folders.json"})", changed, 0ms},
        {R"({"filename":"storage_quorvane_metadata_folders.json","lastMtime":"abc"})", changed, 0ms},
        {R"({"filename":"storage_quorvane_metadata_folders.json","lastMtime":1700000000249.9})", changed,
         0ms},
        {R"({"filename":"storage_quorvane_metadata_folders.json","lastMtime":1700000000250})",
         R"({"noChange":true})", 5000ms},
        {R"({"filename":"storage_quorvane_metadata_bookmarks.json"})", R"({"noChange":true})", 5000ms},
        {R"({"filename":"storage_a.json"})",
         R"({"error":"waitForMetadataUpdate: filename out of allowlist"})", 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto before = clock.totalSlept();
        EXPECT_EQ(send("waitForMetadataUpdate", c.params), c.reply);
        EXPECT_EQ(clock.totalSlept() - before, c.slept);
    }

    int sleeps = 0;
    // The third sleep moves the mtime forward, so the next poll sees a change.
    clock.setSleepHook([&](std::chrono::nanoseconds) {
        if (++sleeps == 3) {
            setModificationTime(kFolders, 1'700'000'001, 0);
        }
    });
    const auto before = clock.totalSlept();
    EXPECT_EQ(send("waitForMetadataUpdate",
                   R"({"filename":"storage_quorvane_metadata_folders.json","lastMtime":1700000000250})"),
              R"({"mtime":1.700000001E12})");
    // Three sleeps took 1500 ms, so each poll sleeps 500 ms; the 5000 ms cap above is then ten
    // polls.
    EXPECT_EQ(clock.totalSlept() - before, 1500ms);

    AppGroupManager noContainer{std::nullopt};
    SafariWebExtensionHandler lost{noContainer, clock};
    // The missing container is reported at once, with no sleep.
    EXPECT_EQ(send(lost, "waitForMetadataUpdate", R"({"filename":"storage_quorvane_metadata_folders.json"})"),
              R"({"error":"waitForMetadataUpdate: no app group container"})");
}

TEST_F(MetadataActionsTest, ConsumePendingCommandsTakesTheFreshOnesAndEmptiesTheFile) {
    const double now = clock.nowSeconds();
    // Entries: "settings=1" (10 s old) is kept; "welcome" (70 s) is dropped; "edge" (60 s) is
    // dropped, so exactly 60 s counts as stale; "almost" (59.5 s) is kept. Entries with no hash, a
    // text timestamp or no timestamp are dropped, and the future one is kept.
    dir.write(
        "pending-commands.json",
        commandsFile({command("settings=1", 10), command("welcome", 70), command("edge", 60),
                      command("almost", 59.5), R"({"timestamp":1e300})", R"({"hash":"h","timestamp":"x"})",
                      fmt::format(R"({{"hash":"future","timestamp":{},"extra":1}})", now + 100),
                      R"({"hash":"no time"})"}));
    // Timestamps come back as the file wrote them.
    EXPECT_EQ(send("consumePendingCommands"),
              serializeJson(
                  *parseJson(fmt::format(R"({{"commands":[{},{},{{"hash":"future","timestamp":{}}}]}})",
                                         command("settings=1", 10), command("almost", 59.5), now + 100))));
    // Consuming rewrites the file as an empty list, so a second call finds nothing.
    EXPECT_EQ(dir.read("pending-commands.json"), R"({"commands":[]})");
    EXPECT_EQ(send("consumePendingCommands"), R"({"commands":[]})");
    // Consuming commands is not a data change and posts nothing.
    EXPECT_EQ(dataUpdatedPosts(), 0);
}

TEST_F(MetadataActionsTest, ConsumePendingCommandsOfOddFiles) {
    const char* files[] = {
        nullptr, "", "{", "[]", R"({"commands":{}})", R"({"commands":[1,{"hash":"a","timestamp":0}]})"};
    for (const char* file : files) {
        SCOPED_TRACE(file != nullptr ? file : "no file");
        std::filesystem::remove(dir / "pending-commands.json");
        if (file != nullptr) {
            dir.write("pending-commands.json", file);
        }
        EXPECT_EQ(send("consumePendingCommands"), R"({"commands":[]})");
        // Every one of these files, even an unparsable one, is replaced by the empty list.
        EXPECT_EQ(dir.read("pending-commands.json"), R"({"commands":[]})");
    }
    AppGroupManager noContainer{std::nullopt};
    SafariWebExtensionHandler lost{noContainer, clock};
    // Without a container the action still replies with an empty list, not an error.
    EXPECT_EQ(send(lost, "consumePendingCommands", "{}"), R"({"commands":[]})");
}

TEST_F(MetadataActionsTest, AwaitCommand) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        const char* params;
        const char* reply;
        std::chrono::milliseconds slept;
    } cases[] = {
        {"0 iterations", std::nullopt, R"({"maxIterations":0})", R"({"noChange":true})", 0ms},
        {"negative", std::nullopt, R"({"maxIterations":-3})", R"({"noChange":true})", 0ms},
        {"two, no file", std::nullopt, R"({"maxIterations":2})", R"({"noChange":true})", 1000ms},
        {"2.0 is two", std::nullopt, R"({"maxIterations":2.0})", R"({"noChange":true})", 1000ms},
        {"2.5 is the default", std::nullopt, R"({"maxIterations":2.5})", R"({"noChange":true})", 5000ms},
        {"text is the default", std::nullopt, R"({"maxIterations":"2"})", R"({"noChange":true})", 5000ms},
        {"a fresh command", commandsFile({command("a", 10)}), "{}", R"({"hasCommands":true})", 0ms},
        {"one without hash counts",
         commandsFile({R"({"timestamp":)" + std::to_string(clock.nowSeconds()) + "}"}), "{}",
         R"({"hasCommands":true})", 0ms},
        {"only stale ones", commandsFile({command("a", 60), command("b", 600)}), R"({"maxIterations":1})",
         R"({"noChange":true})", 500ms},
        {"no command list", R"({"commands":[1]})", R"({"maxIterations":1})", R"({"noChange":true})", 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "pending-commands.json");
        if (c.file) {
            dir.write("pending-commands.json", *c.file);
        }
        const auto before = clock.totalSlept();
        EXPECT_EQ(send("awaitCommand", c.params), c.reply);
        EXPECT_EQ(clock.totalSlept() - before, c.slept);
        // It only looks.
        if (c.file) {
            // awaitCommand never rewrites the file, unlike consumePendingCommands.
            EXPECT_EQ(dir.read("pending-commands.json"), *c.file);
        }
    }
}

TEST_F(MetadataActionsTest, AwaitCommandAnswersOnceACommandArrives) {
    int sleeps = 0;
    clock.setSleepHook([&](std::chrono::nanoseconds) {
        if (++sleeps == 3) {
            // An age of 0 keeps the command fresh however the handler compares it to now.
            dir.write("pending-commands.json", commandsFile({command("settings=1", 0)}));
        }
    });
    EXPECT_EQ(send("awaitCommand"), R"({"hasCommands":true})");
    // The command appears during the third sleep, so 3 × 500 ms pass before the next check finds
    // it.
    EXPECT_EQ(clock.totalSlept(), 1500ms);

    AppGroupManager noContainer{std::nullopt};
    SafariWebExtensionHandler lost{noContainer, clock};
    // Without a container the polls still run: 3 × 500 ms more, for 3000 ms in total.
    EXPECT_EQ(send(lost, "awaitCommand", R"({"maxIterations":3})"), R"({"noChange":true})");
    EXPECT_EQ(clock.totalSlept(), 3000ms);
}

}  // namespace
}  // namespace quorvane
