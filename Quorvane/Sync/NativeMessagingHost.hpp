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

// The frame that carries `reply`. A reply too large for the browser becomes
// {"error": "reply_too_large"}, and the standard error, which the browser
// keeps, says which action's reply was refused and how large it was.
std::string replyFrame(const json::object& reply, std::string_view action = {});

// Writes whole reply frames to one descriptor under one lock, so replies from
// concurrent requests never interleave. Once the reader went away every
// further reply is dropped; the host carries on.
class FrameWriter {
  public:
    explicit FrameWriter(int fd) : fd_(fd) {}
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    bool write(const json::object& reply, std::string_view action = {});
    // `frame` as replyFrame made it.
    bool writeFrame(std::string_view frame);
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

// Requests one host holds at once, from their frame to their written reply;
// more wait unread in the input.
inline constexpr std::size_t kMaxRunningRequests = 16;

// Chromium-family browsers start the host with the extension's origin as the
// first argument; Firefox with the manifest path and then the add-on id.
bool isAllowedCaller(const std::vector<std::string>& arguments, const std::vector<std::string>& allowed);

// Moves the protocol stream off standard output: returns a private duplicate
// of fd 1 (close-on-exec) and points fd 1 at standard error, so a line printed
// anywhere in the process can never corrupt the framing. -1 when fd 1 was not open.
int moveProtocolOffStandardOutput();

// The host's read loop: every frame is one request and gets exactly one reply.
// A browser's one-shot message carries one request; a long-lived port sends
// many on one connection, and since a reply carries no request id the caller
// tells them apart only by their order. So requests run at once, each on its
// own thread (a long wait never delays a quick read), but replies go out in
// the order their frames came: one that is ready waits for the earlier ones.
// Malformed frames are answered in their place too. At most
// `maxRunningRequests` requests are between their frame and their written
// reply; meanwhile no further frame is read, which holds the host's memory
// and threads within bounds whatever the caller sends, also when a slow first
// request holds back the replies behind it.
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
    // One frame from its reading until its reply is written and its thread ended.
    struct Request {
        DecodedRequest request;
        std::thread thread;
        // Under mutex_: the reply's frame once it is ready, and whether it went out.
        std::string reply;
        bool ready = false;
        bool written = false;
        std::atomic<bool> done{false};
    };

    Request& admit();
    void dispatch(DecodedRequest request);
    void answer(Request& request, std::string frame);
    void reapFinishedRequests();
    void joinAllRequests();

    SafariWebExtensionHandler& handler_;
    int inputFd_;
    FrameWriter& writer_;
    std::mutex mutex_;
    // In the order the frames came; changed only under mutex_.
    std::list<Request> requests_;
    // Whether a thread is writing the replies that are due; it writes every
    // one that becomes due meanwhile too, so no two threads write at once.
    bool writing_ = false;
    // One per request between its frame and its written reply; taken before a frame is read.
    std::counting_semaphore<> slots_;
};

}  // namespace quorvane
