/*
 * Tests the native messaging side, where requests and replies travel as frames: a 4-byte length in
 * the machine's byte order followed by a JSON body. readFrame reads these frames, decodeRequest
 * decodes them, and FrameWriter writes replies, refusing any above the browser's size limit.
 * NativeMessagingHost ties the three together: it runs several requests at once up to a limit,
 * stops reading while that limit is reached, and writes replies in the order their requests
 * arrived. The helpers build and split frame streams. The handler subclasses use a mutex and
 * condition variable to force particular end orders, so the tests can show concurrency, ordering
 * and back-pressure.
 */
#include "Sync/NativeMessagingHost.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <signal.h>
#include <unistd.h>
#include <algorithm>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Log.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using quorvane::testing::TempDir;

// The length is copied byte for byte, so it is in the machine's own byte order, the same order
// bodies reads it back in.
std::string lengthPrefix(std::uint32_t length) {
    std::string header(4, '\0');
    std::memcpy(header.data(), &length, 4);
    return header;
}

// Builds one complete frame; an empty body gives the 4-byte header alone.
std::string frame(std::string_view body) {
    return lengthPrefix(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// Splits a stream of frames into their bodies; a broken tail makes the test fail.
std::vector<std::string> bodies(std::string_view stream) {
    std::vector<std::string> result;
    while (!stream.empty()) {
        std::uint32_t length = 0;
        // A stream that ends inside a header or a body fails these expectations.
        EXPECT_GE(stream.size(), 4u);
        std::memcpy(&length, stream.data(), 4);
        EXPECT_GE(stream.size() - 4, length);
        result.emplace_back(stream.substr(4, length));
        stream.remove_prefix(4 + length);
    }
    return result;
}

// Owns one descriptor, adding O_CLOEXEC and mode 0600 for created files; a failed open is reported
// as a test failure.
class FileDescriptor {
  public:
    explicit FileDescriptor(const std::filesystem::path& path, int flags) {
        fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0) << path;
    }
    ~FileDescriptor() { ::close(fd_); }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Each case reads the same descriptor again and again and checks every call's result in order.
// Input that ends cleanly gives EndOfInput, while input that stops inside a header or body gives
// Truncated instead.
TEST(NativeMessagingFramingTest, ReadFrame) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<FrameReadResult> results;
    } cases[] = {
        {"empty input", "", {FrameReadResult::EndOfInput}},
        {"two frames",
         frame("{}") + frame(""),
         {FrameReadResult::Frame, FrameReadResult::Frame, FrameReadResult::EndOfInput}},
        {"half a header", std::string("\x02\x00", 2), {FrameReadResult::Truncated}},
        {"short body", lengthPrefix(10) + "abc", {FrameReadResult::Truncated}},
        {"above 64 MiB", lengthPrefix(kMaxRequestFrameSize + 1) + "{}", {FrameReadResult::TooLarge}},
        {"1 GiB", lengthPrefix(1u << 30), {FrameReadResult::TooLarge}},
    };
    // TooLarge comes from the header alone: the 1 GiB case has no body at all, and the other
    // carries only two bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("in", c.input);
        FileDescriptor in(dir / "in", O_RDONLY);
        std::string body;
        for (FrameReadResult expected : c.results) {
            EXPECT_EQ(readFrame(in.get(), body), expected);
        }
    }
    // Besides the result, the frame's body is handed back without its header.
    TempDir dir;
    dir.write("in", frame(R"({"action":"get"})"));
    FileDescriptor in(dir / "in", O_RDONLY);
    std::string body;
    ASSERT_EQ(readFrame(in.get(), body), FrameReadResult::Frame);
    EXPECT_EQ(body, R"({"action":"get"})");
}

TEST(NativeMessagingFramingTest, WriterKeepsRepliesWithinTheBrowsersLimit) {
    TempDir dir;
    FileDescriptor out(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
    FrameWriter writer(out.get());
    // {"t":"…"} is 8 bytes around the text.
    const std::string exactlyTheLimit(kMaxReplyFrameSize - 8, 'x');
    EXPECT_TRUE(writer.write(json::object{{"ok", true}}));
    // At exactly kMaxReplyFrameSize bytes the reply is still written.
    EXPECT_TRUE(writer.write(json::object{{"t", exactlyTheLimit}}));
    LogCapture log;
    // One byte more is refused. The writer still returns true because it wrote
    // {"error":"reply_too_large"} in that reply's place, and the action name given is used in the
    // log.
    EXPECT_TRUE(writer.write(json::object{{"t", exactlyTheLimit + "x"}}, "getTree"));
    auto replies = bodies(dir.read("out"));
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], R"({"ok":true})");
    EXPECT_EQ(replies[1].size(), kMaxReplyFrameSize);
    EXPECT_EQ(replies[2], R"({"error":"reply_too_large"})");
    // Only the refused one is logged, with its action and size.
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Error);
    // 1048577 is the refused reply's size, one byte over the limit.
    EXPECT_EQ(records[0].message,
              "Refused the reply to \"getTree\": 1048577 bytes, more than the 1048576 a browser "
              "takes in one message");
}

TEST(NativeMessagingFramingTest, WriterSurvivesAReaderThatWentAway) {
    // SIGPIPE is ignored so that writing to a pipe with no reader fails with an error instead of
    // ending the process; the previous action is restored at the end.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    // The read end is already closed, so the first write fails.
    FrameWriter writer(fds[1]);
    EXPECT_FALSE(writer.write(json::object{{"a", 1}}));
    // Once broken, the writer reports it and every later write returns false as well.
    EXPECT_TRUE(writer.broken());
    EXPECT_FALSE(writer.write(json::object{{"a", 2}}));
    ::close(fds[1]);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// Only a JSON object whose "action" is a string is accepted, and an empty string counts. A byte
// that is not valid UTF-8 inside it is rejected, and the decoded message keeps the whole object.
TEST(NativeMessagingFramingTest, DecodeRequest) {
    struct Case {
        std::string frame;
        const char* action;  // nullptr: malformed
    } cases[] = {
        {"not json", nullptr},
        {"[1]", nullptr},
        {"\"get\"", nullptr},
        {"{}", nullptr},
        {R"({"action":5})", nullptr},
        {R"({"action":null})", nullptr},
        {"{\"action\":\"g\xff\"}", nullptr},
        {R"({"action":"get","id":"a"})", "get"},
        {R"({"action":""})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        auto request = decodeRequest(c.frame);
        ASSERT_EQ(request.has_value(), c.action != nullptr);
        if (request) {
            EXPECT_EQ(request->action, c.action);
            EXPECT_EQ(jsonString(request->message, "action"), c.action);
        }
    }
    EXPECT_EQ(serializeJson(malformedMessageReply()), R"({"error":"malformed message"})");
}

// A single argument must equal an allowed entry exactly, so a missing trailing slash fails. With a
// manifest path first, the second argument decides, and a path alone is refused.
TEST(NativeMessagingFramingTest, CallerCheck) {
    const std::vector<std::string> allowed = {"quorvane@app.quorvane", "chrome-extension://abcdef/"};
    struct Case {
        std::vector<std::string> arguments;
        bool allowed;
    } cases[] = {
        {{}, false},
        {{"chrome-extension://abcdef/"}, true},
        {{"chrome-extension://abcdef"}, false},
        {{"chrome-extension://other/"}, false},
        {{"/home/u/.mozilla/native-messaging-hosts/q.json", "quorvane@app.quorvane"}, true},
        {{"/home/u/.mozilla/native-messaging-hosts/q.json", "evil@example"}, false},
        {{"/home/u/.mozilla/native-messaging-hosts/q.json"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isAllowedCaller(c.arguments, allowed), c.allowed) << ::testing::PrintToString(c.arguments);
    }
}

// Standard output and error are pointed at files. The originals are saved on descriptors 3 or
// above with close-on-exec so they can be restored afterwards.
TEST(NativeMessagingFramingTest, ProtocolMovesOffStandardOutput) {
    TempDir dir;
    FileDescriptor out(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
    FileDescriptor err(dir / "err", O_WRONLY | O_CREAT | O_TRUNC);
    // Flushed first so that nothing buffered earlier lands in the test's files.
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int savedErr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(out.get(), STDOUT_FILENO);
    ::dup2(err.get(), STDERR_FILENO);

    // Afterwards the protocol goes only to the returned descriptor, and what is printed to
    // standard output ends up in the error file, as the checks below show.
    const int protocol = moveProtocolOffStandardOutput();
    printLine("a stray line");
    FrameWriter writer(protocol);
    writer.write(json::object{{"ok", true}});
    // Read before closing, so that the close-on-exec check is made on a live descriptor.
    const int flags = ::fcntl(protocol, F_GETFD);
    ::close(protocol);

    // Pushes whatever printLine left in the stdio buffer to the redirected descriptor before the
    // originals come back.
    std::fflush(stdout);
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);

    // The protocol descriptor is none of 0, 1 or 2, and it is not inherited across exec.
    EXPECT_GT(protocol, STDERR_FILENO);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    EXPECT_EQ(bodies(dir.read("out")), std::vector<std::string>{R"({"ok":true})"});
    EXPECT_EQ(dir.read("err"), "a stray line\n");
}

// Answers "slow" only after "fast" was answered, so a host that ran requests
// one after the other would never finish.
class OrderingHandler : public SafariWebExtensionHandler {
  public:
    using SafariWebExtensionHandler::SafariWebExtensionHandler;
    // Both sides share one mutex: "slow" blocks on the condition variable until another action
    // sets fastDone_, so the host has to run the next request while the first is still running.
    json::object handleMessage(std::string_view action, const json::object&) override {
        std::unique_lock lock(mutex_);
        if (action == "slow") {
            changed_.wait(lock, [&] { return fastDone_; });
        } else {
            fastDone_ = true;
            changed_.notify_all();
        }
        return json::object{{"done", action}};
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool fastDone_ = false;
};

// Replies follow request order even though "fast" ends before "slow", and a malformed frame gets
// its error reply in its own place. Input that breaks off mid-frame or announces a too-large frame
// makes run return 1, after every complete request before it has been answered.
TEST(NativeMessagingHostTest, AnswersEveryRequestAndReportsBrokenFraming) {
    struct Case {
        const char* name;
        std::string input;
        int status;
        std::vector<std::string> replies;
    } cases[] = {
        {"end of input",
         frame(R"({"action":"slow"})") + frame("[]") + frame(R"({"action":"fast"})"),
         0,
         {R"({"done":"slow"})", R"({"error":"malformed message"})", R"({"done":"fast"})"}},
        {"truncated",
         frame(R"({"action":"slow"})") + frame(R"({"action":"fast"})") + lengthPrefix(9) + "{",
         1,
         {R"({"done":"slow"})", R"({"done":"fast"})"}},
        {"too large", frame(R"({"action":"fast"})") + lengthPrefix(1u << 30), 1, {R"({"done":"fast"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("in", c.input);
        AppGroupManager manager{dir.path()};
        OrderingHandler handler{manager};
        {
            // The block ends before the output is read, so the host, writer and descriptors are
            // gone and every reply is in the file.
            FileDescriptor in(dir / "in", O_RDONLY);
            FileDescriptor out(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
            FrameWriter writer(out.get());
            NativeMessagingHost host(handler, in.get(), writer);
            EXPECT_EQ(host.run(), c.status);
        }
        // Every request gets exactly one reply, in the order the requests came.
        EXPECT_EQ(bodies(dir.read("out")), c.replies);
    }
}

// Holds every request until released, counting how many run at once; "oom"
// runs out of memory, and actions named "quick..." are answered at once.
class GateHandler : public SafariWebExtensionHandler {
  public:
    using SafariWebExtensionHandler::SafariWebExtensionHandler;
    // "oom" throws before any counter changes, so it never counts as started or running. Every
    // other request counts itself and waits until open() is called, unless its action starts with
    // "quick".
    json::object handleMessage(std::string_view action, const json::object&) override {
        if (action == "oom") {
            throw std::bad_alloc();
        }
        std::unique_lock lock(mutex_);
        ++running_;
        ++started_;
        highest_ = std::max(highest_, running_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || action.starts_with("quick"); });
        --running_;
        return json::object{{"done", action}};
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `count` requests have started; false after a second.
    bool waitForStarted(int count) {
        std::unique_lock lock(mutex_);
        // Gives up after ten seconds and then returns whether the count was reached.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= count; });
    }
    int highest() {
        std::lock_guard lock(mutex_);
        return highest_;
    }
    int started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int running_ = 0;
    int started_ = 0;
    int highest_ = 0;
};

// With a limit of 4, passed as the last constructor argument, the host runs four requests and then
// reads nothing more until one of them ends.
TEST(NativeMessagingHostTest, AtTheLimitOfRunningRequestsNoFurtherFrameIsRead) {
    TempDir dir;
    AppGroupManager manager{dir.path()};
    GateHandler handler{manager};
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    constexpr int kRequests = 200;
    std::string frames;
    for (int i = 0; i < kRequests; ++i) {
        frames += frame(R"({"action":"r)" + std::to_string(i) + R"("})");
    }
    ASSERT_LT(frames.size(), 60000u);  // all of it fits in the pipe at once
    // Written whole before the host starts and then closed, so the host reaches end of input once
    // all 200 frames are read.
    ASSERT_EQ(::write(input[1], frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    ::close(input[1]);
    FileDescriptor out(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
    FrameWriter writer(out.get());
    int status = -1;
    std::thread running([&] {
        NativeMessagingHost host(handler, input[0], writer, 4);
        status = host.run();
    });
    ASSERT_TRUE(handler.waitForStarted(4));
    // Gives the host time to read further, if it were going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The host stopped reading: what it has not taken waits in the pipe.
    int unread = 0;
    ASSERT_EQ(::ioctl(input[0], FIONREAD, &unread), 0);
    // frames.size() / kRequests is the average frame size, so at least 195 frames' worth must
    // still be unread: four were taken for the running requests, and at most one more.
    EXPECT_GE(unread, static_cast<int>(frames.size() / kRequests * (kRequests - 5)));
    EXPECT_EQ(handler.started(), 4);
    handler.open();
    running.join();
    ::close(input[0]);
    EXPECT_EQ(status, 0);
    // The most ever running at once is exactly the limit.
    EXPECT_EQ(handler.highest(), 4);
    EXPECT_EQ(bodies(dir.read("out")).size(), static_cast<std::size_t>(kRequests));
}

// A std::bad_alloc from the handler becomes an out_of_memory reply for that request alone; run
// still returns 0 and the next request is answered.
TEST(NativeMessagingHostTest, ARequestWithoutMemoryGetsAnErrorAndTheOthersCarryOn) {
    TempDir dir;
    dir.write("in", frame(R"({"action":"oom"})") + frame(R"({"action":"after"})"));
    AppGroupManager manager{dir.path()};
    GateHandler handler{manager};
    handler.open();
    {
        FileDescriptor in(dir / "in", O_RDONLY);
        FileDescriptor out(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
        FrameWriter writer(out.get());
        NativeMessagingHost host(handler, in.get(), writer);
        EXPECT_EQ(host.run(), 0);
    }
    EXPECT_EQ(bodies(dir.read("out")),
              (std::vector<std::string>{R"({"error":"out_of_memory"})", R"({"done":"after"})"}));
}

// Ends its requests in the order given, and only once all of them run at
// once; "oom" runs out of memory, "big" answers more than a browser takes.
class TurnHandler : public SafariWebExtensionHandler {
  public:
    TurnHandler(AppGroupManager& manager, std::vector<std::string> order)
        : SafariWebExtensionHandler(manager), order_(std::move(order)) {}
    // Every call first waits until as many requests have started as order_ lists, which proves
    // they all run at once, and then waits for its own turn in order_. If either wait times out
    // after ten seconds, the reply says "out of turn", which would not match the expected replies.
    json::object handleMessage(std::string_view action, const json::object&) override {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        const bool together =
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ == order_.size(); });
        const bool turn = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return ended_ < order_.size() && order_[ended_] == action;
        });
        ++ended_;
        changed_.notify_all();
        if (!together || !turn) {
            return json::object{{"out of turn", action}};
        }
        if (action == "oom") {
            throw std::bad_alloc();
        }
        if (action == "big") {
            // A text of kMaxReplyFrameSize bytes plus its wrapping is over the limit, so the
            // writer replaces this reply.
            return json::object{{"t", std::string(kMaxReplyFrameSize, 'x')}};
        }
        return json::object{{"done", action}};
    }

  private:
    const std::vector<std::string> order_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t started_ = 0;
    std::size_t ended_ = 0;
};

// Whatever order the handled requests end in, the six replies come out in input order. The
// malformed frame, the out-of-memory request and the oversized reply are each answered in their
// own place.
TEST(NativeMessagingHostTest, RepliesGoOutInTheOrderTheirRequestsCameWhateverOrderTheyEnd) {
    const std::string input = frame(R"({"action":"a"})") + frame("[]") + frame(R"({"action":"oom"})") +
                              frame(R"({"action":"b"})") + frame(R"({"action":"big"})") +
                              frame(R"({"action":"c"})");
    const std::vector<std::string> expected = {
        R"({"done":"a"})",     R"({"error":"malformed message"})", R"({"error":"out_of_memory"})",
        R"({"done":"b"})",     R"({"error":"reply_too_large"})",   R"({"done":"c"})"};
    // Each order lists only the five actions that reach the handler, because "[]" is rejected
    // before it gets there. All five must run at once under the host's default limit for the
    // handler's first wait to succeed.
    const std::vector<std::vector<std::string>> orders = {
        {"a", "oom", "b", "big", "c"},
        {"c", "big", "b", "oom", "a"},
        {"b", "c", "a", "big", "oom"},
        {"big", "a", "c", "oom", "b"},
        {"oom", "c", "big", "a", "b"},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        TempDir dir;
        dir.write("in", input);
        AppGroupManager manager{dir.path()};
        TurnHandler handler{manager, order};
        // Catches the error the writer logs when it refuses "big".
        LogCapture log;
        {
            FileDescriptor in(dir / "in", O_RDONLY);
            FileDescriptor out(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
            FrameWriter writer(out.get());
            NativeMessagingHost host(handler, in.get(), writer);
            EXPECT_EQ(host.run(), 0);
        }
        EXPECT_EQ(bodies(dir.read("out")), expected);
    }
}

// Replies that are ready but wait behind a slow first one still count as
// running, so the caller cannot pile them up in the host's memory.
TEST(NativeMessagingHostTest, RepliesWaitingForASlowFirstOneCountAgainstTheLimit) {
    TempDir dir;
    AppGroupManager manager{dir.path()};
    GateHandler handler{manager};
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    constexpr int kQuick = 20;
    std::string frames = frame(R"({"action":"slow"})");
    std::vector<std::string> expected = {R"({"done":"slow"})"};
    for (int i = 0; i < kQuick; ++i) {
        const std::string action = "quick" + std::to_string(i);
        frames += frame(R"({"action":")" + action + R"("})");
        expected.push_back(R"({"done":")" + action + R"("})");
    }
    ASSERT_EQ(::write(input[1], frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    ::close(input[1]);
    FileDescriptor out(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
    FrameWriter writer(out.get());
    int status = -1;
    std::thread running([&] {
        // Limit 4: "slow" keeps its slot while three quick requests end. Their replies cannot be
        // written ahead of it, so they keep their slots too, and no fifth request starts.
        NativeMessagingHost host(handler, input[0], writer, 4);
        status = host.run();
    });
    ASSERT_TRUE(handler.waitForStarted(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Three quick replies wait for the slow one; nothing further was read or written.
    EXPECT_EQ(handler.started(), 4);
    int unread = 0;
    ASSERT_EQ(::ioctl(input[0], FIONREAD, &unread), 0);
    // Everything but "slow" and three quick frames stays in the pipe; quick0 to quick2 are all the
    // same length.
    EXPECT_EQ(unread, static_cast<int>(frames.size() - frame(R"({"action":"slow"})").size() -
                                       3 * frame(R"({"action":"quick0"})").size()));
    // Nothing is written while the first reply is not ready.
    EXPECT_EQ(dir.read("out"), "");
    handler.open();
    running.join();
    ::close(input[0]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(bodies(dir.read("out")), expected);
}

// The pipe is set to O_NONBLOCK. At first it holds no data; then a frame arrives in two parts, its
// header and two body bytes before the rest. The host has to wait rather than take the empty pipe
// as end of input or the split as a truncated frame.
TEST(NativeMessagingHostTest, ANonBlockingInputIsWaitedFor) {
    TempDir dir;
    AppGroupManager manager{dir.path()};
    GateHandler handler{manager};
    handler.open();
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC | O_NONBLOCK), 0);
    FileDescriptor out(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
    FrameWriter writer(out.get());
    int status = -1;
    std::thread running([&] {
        NativeMessagingHost host(handler, input[0], writer);
        status = host.run();
    });
    // Nothing to read at first, then a frame in two pieces.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string message = frame(R"({"action":"late"})");
    ASSERT_EQ(::write(input[1], message.data(), 6), 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::write(input[1], message.data() + 6, message.size() - 6),
              static_cast<ssize_t>(message.size() - 6));
    ::close(input[1]);
    running.join();
    ::close(input[0]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(bodies(dir.read("out")), std::vector<std::string>{R"({"done":"late"})"});
}

TEST(NativeMessagingFramingTest, MessagesNestedDeeperThanTheQueueCarriesAreMalformed) {
    // The object counts as one level, so depth - 1 brackets nest inside "p".
    auto nested = [](std::size_t depth) {
        // {"action":"create","p":[[...]]}: the object itself is one level.
        return R"({"action":"create","p":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    // kMaxMessageDepth is accepted; one level more is refused, and so is kJsonMaxDepth - 1.
    EXPECT_TRUE(decodeRequest(nested(kMaxMessageDepth)));
    EXPECT_FALSE(decodeRequest(nested(kMaxMessageDepth + 1)));
    EXPECT_FALSE(decodeRequest(nested(kJsonMaxDepth - 1)));
    // What the host accepts, queued, can be read back.
    TempDir dir;
    AppGroupManager manager{dir.path()};
    auto request = decodeRequest(nested(kMaxMessageDepth));
    ASSERT_TRUE(request);
    // Inside the queue's own nesting the accepted message sits deeper than it did alone, and
    // readJSON must still read the file back.
    ASSERT_TRUE(manager.enqueueWriteRequest(json::object{{"id", "deep"}, {"params", request->message}}));
    EXPECT_TRUE(manager.readJSON(kWriteQueueFile));
}

}  // namespace
}  // namespace quorvane
