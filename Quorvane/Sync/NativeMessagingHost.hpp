#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Json.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"

namespace quorvane {

// Browser native messaging: each message is a 4-byte length in native byte
// order followed by that many bytes of UTF-8 JSON, in both directions.
inline constexpr std::uint32_t kMaxRequestFrameSize = 64u * 1024 * 1024;
// Browsers drop the connection on a host message above 1 MiB.
inline constexpr std::size_t kMaxReplyFrameSize = 1024 * 1024;

enum class FrameReadResult {
    Frame,       // a whole frame was read
    EndOfInput,  // the input ended between frames
    Truncated,   // the input ended or failed inside a frame
    TooLarge,    // the length is above kMaxRequestFrameSize; the body was not read
    NoMemory,    // no memory for the body, which was read past
};

// Reads one frame from `fd` into `frame`, retrying interrupted reads.
FrameReadResult readFrame(int fd, std::string& frame);

// Writes whole reply frames to one descriptor under one lock, so replies from
// concurrent requests never interleave. Once the reader went away every
// further reply is dropped; the host carries on.
class FrameWriter {
  public:
    explicit FrameWriter(int fd) : fd_(fd) {}
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // A reply too large for the browser goes out as {"error": "reply_too_large"},
    // and the standard error, which the browser keeps, says which action's
    // reply was refused and how large it was.
    bool write(const json::object& reply, std::string_view action = {});
    bool broken() const;

  private:
    int fd_;
    mutable std::mutex mutex_;
    bool broken_ = false;
};

// How deeply a message may nest: a queued write request puts the message three
// levels down in the queue file, which must stay within what every reader
// parses; the rest is margin.
inline constexpr std::size_t kMaxMessageDepth = kJsonMaxDepth - 16;

// The request in a frame: a JSON object with a string "action" nesting at
// most kMaxMessageDepth deep. Nothing for anything else.
struct DecodedRequest {
    std::string action;
    json::object message;
};
std::optional<DecodedRequest> decodeRequest(std::string_view frame);
json::object malformedMessageReply();
// The reply to a request that ran out of memory.
json::object outOfMemoryReply();

// Requests answered at the same time by one host; more wait unread in the input.
inline constexpr std::size_t kMaxRunningRequests = 16;

// Chromium-family browsers start the host with the extension's origin as the
// first argument; Firefox with the manifest path and then the add-on id.
bool isAllowedCaller(const std::vector<std::string>& arguments, const std::vector<std::string>& allowed);

// Moves the protocol stream off standard output: returns a private duplicate
// of fd 1 (close-on-exec) and points fd 1 at standard error, so a line printed
// anywhere in the process can never corrupt the framing. -1 when fd 1 was not open.
int moveProtocolOffStandardOutput();

// The host's read loop: every frame is one request and gets exactly one reply.
// Malformed frames are answered on the reading thread; every other request
// runs on its own thread, so a long wait never delays a quick read. At most
// `maxRunningRequests` run at once; meanwhile no further frame is read, which
// holds the host's memory and threads within bounds whatever the caller sends.
class NativeMessagingHost {
  public:
    NativeMessagingHost(SafariWebExtensionHandler& handler, int inputFd, FrameWriter& writer,
                        std::size_t maxRunningRequests = kMaxRunningRequests);
    ~NativeMessagingHost();
    NativeMessagingHost(const NativeMessagingHost&) = delete;
    NativeMessagingHost& operator=(const NativeMessagingHost&) = delete;

    // Reads until the input ends, then finishes the requests under way. 0 at
    // the end of input; 1 when the framing broke (a length above the limit, or
    // input that ends inside a frame), which cannot be resynchronised.
    int run();

  private:
    struct Worker {
        DecodedRequest request;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void dispatch(DecodedRequest request);
    void reapFinishedWorkers();
    void joinAllWorkers();

    SafariWebExtensionHandler& handler_;
    int inputFd_;
    FrameWriter& writer_;
    std::list<Worker> workers_;
    // One per request that may run; taken before a frame is read.
    std::counting_semaphore<> slots_;
};

}  // namespace quorvane
