#include "Sync/NativeMessagingHost.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>

#include "Platform/Log.hpp"

namespace quorvane {

namespace {

// Reads until `size` bytes arrived or the input ended. The count read, or -1
// when the read failed.
ssize_t readFully(int fd, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // An input inherited in non-blocking mode: nothing has come yet.
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
                return -1;
            }
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return static_cast<ssize_t>(done);
}

// Reads and drops `size` bytes; false when the input ended or failed first.
bool skipFully(int fd, std::size_t size) {
    char buffer[1 << 14];
    while (size > 0) {
        const std::size_t chunk = std::min(size, sizeof buffer);
        if (readFully(fd, buffer, chunk) != static_cast<ssize_t>(chunk)) {
            return false;
        }
        size -= chunk;
    }
    return true;
}

bool writeFully(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // A descriptor inherited in non-blocking mode: wait until it drains.
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        return false;
    }
    return true;
}

}  // namespace

std::string replyFrame(const json::object& reply, std::string_view action) {
    std::string body = serializeJson(reply);
    if (body.size() > kMaxReplyFrameSize) {
        Logger("ExtensionHost")
            .error("Refused the reply to \"{}\": {} bytes, more than the {} a browser takes in one message",
                   action, body.size(), kMaxReplyFrameSize);
        body = serializeJson(SafariWebExtensionHandler::errorReply("reply_too_large"));
    }
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    frame += body;
    return frame;
}

FrameReadResult readFrame(int fd, std::string& frame) {
    char header[4];
    const ssize_t got = readFully(fd, header, sizeof header);
    if (got == 0) {
        return FrameReadResult::EndOfInput;
    }
    if (got != static_cast<ssize_t>(sizeof header)) {
        return FrameReadResult::Truncated;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, header, sizeof length);
    if (length > kMaxRequestFrameSize) {
        return FrameReadResult::TooLarge;
    }
    try {
        frame.resize(length);
    } catch (const std::bad_alloc&) {
        // No room for this body now: pass it by, so the next frame can still be read.
        frame.clear();
        frame.shrink_to_fit();
        return skipFully(fd, length) ? FrameReadResult::NoMemory : FrameReadResult::Truncated;
    }
    if (readFully(fd, frame.data(), length) != static_cast<ssize_t>(length)) {
        return FrameReadResult::Truncated;
    }
    return FrameReadResult::Frame;
}

bool FrameWriter::write(const json::object& reply, std::string_view action) {
    return writeFrame(replyFrame(reply, action));
}

bool FrameWriter::writeFrame(std::string_view frame) {
    std::lock_guard lock(mutex_);
    if (broken_) {
        return false;
    }
    if (fd_ < 0 || !writeFully(fd_, frame.data(), frame.size())) {
        broken_ = true;
        return false;
    }
    return true;
}

bool FrameWriter::broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
}

json::object malformedMessageReply() {
    return SafariWebExtensionHandler::errorReply("malformed message");
}

json::object outOfMemoryReply() {
    return SafariWebExtensionHandler::errorReply("out_of_memory");
}

std::optional<DecodedRequest> decodeRequest(std::string_view frame) {
    // Parsed whole, never in pieces: a frame of any content is clear of the
    // parser's overrun on resuming inside a string (jsonPieceEnd).
    auto value = parseJson(frame);
    // A message deeper than the write queue can carry would make the queue
    // unreadable for both processes once it is queued.
    if (!value || !value->is_object() || jsonNestingDepth(*value) > kMaxMessageDepth) {
        return std::nullopt;
    }
    auto action = jsonString(value->get_object(), "action");
    if (!action) {
        return std::nullopt;
    }
    return DecodedRequest{std::move(*action), std::move(value->get_object())};
}

bool isAllowedCaller(const std::vector<std::string>& arguments, const std::vector<std::string>& allowed) {
    auto isAllowed = [&](const std::string& name) {
        return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
    };
    // Chromium: the origin first. Firefox: the manifest path, then the add-on id.
    return (!arguments.empty() && isAllowed(arguments[0])) ||
           (arguments.size() >= 2 && isAllowed(arguments[1]));
}

int moveProtocolOffStandardOutput() {
    std::fflush(stdout);
    const int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        // Without a standard error, printed lines go nowhere rather than into the protocol.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        } else {
            ::close(STDOUT_FILENO);
        }
    }
    return protocol;
}

NativeMessagingHost::NativeMessagingHost(SafariWebExtensionHandler& handler, int inputFd, FrameWriter& writer,
                                         std::size_t maxRunningRequests)
    : handler_(handler),
      inputFd_(inputFd),
      writer_(writer),
      slots_(std::max<std::size_t>(1, maxRunningRequests)) {}

NativeMessagingHost::~NativeMessagingHost() {
    joinAllRequests();
}

int NativeMessagingHost::run() {
    std::string frame;
    int status = 0;
    // A reply made here, on the reading thread, still waits for the replies before it.
    auto answerNow = [this](const json::object& reply) {
        Request& request = admit();
        answer(request, replyFrame(reply));
        request.done.store(true, std::memory_order_release);
    };
    for (;;) {
        // At the limit no further frame is read: a caller that sends faster
        // than the requests end, or that does not read the replies, waits in
        // its own pipe instead of in our memory.
        slots_.acquire();
        reapFinishedRequests();
        const FrameReadResult result = readFrame(inputFd_, frame);
        if (result == FrameReadResult::EndOfInput) {
            slots_.release();
            break;
        }
        if (result == FrameReadResult::NoMemory) {
            answerNow(outOfMemoryReply());
            continue;
        }
        if (result != FrameReadResult::Frame) {
            slots_.release();
            status = 1;
            break;
        }
        std::optional<DecodedRequest> request;
        try {
            request = decodeRequest(frame);
        } catch (const std::bad_alloc&) {
            answerNow(outOfMemoryReply());
            continue;
        }
        if (!request) {
            answerNow(malformedMessageReply());
        } else {
            dispatch(std::move(*request));
        }
    }
    joinAllRequests();
    return status;
}

NativeMessagingHost::Request& NativeMessagingHost::admit() {
    std::lock_guard lock(mutex_);
    return requests_.emplace_back();
}

void NativeMessagingHost::dispatch(DecodedRequest request) {
    // The request lives in the list, so it survives a thread that could not start.
    Request& entry = admit();
    entry.request = std::move(request);
    auto respond = [this, &entry] {
        std::string frame;
        // A request that runs out of memory gets an error, and the others carry on.
        try {
            frame = replyFrame(handler_.handleMessage(entry.request.action, entry.request.message),
                               entry.request.action);
        } catch (const std::bad_alloc&) {
            frame = replyFrame(outOfMemoryReply(), entry.request.action);
        }
        entry.request = DecodedRequest{};
        answer(entry, std::move(frame));
        entry.done.store(true, std::memory_order_release);
    };
    try {
        entry.thread = std::thread(respond);
    } catch (const std::system_error&) {
        // No thread to spare: answer here rather than drop the request.
        respond();
    }
}

void NativeMessagingHost::answer(Request& request, std::string frame) {
    std::unique_lock lock(mutex_);
    request.reply = std::move(frame);
    request.ready = true;
    if (writing_) {
        // The thread that writes takes this one too when its turn comes.
        return;
    }
    writing_ = true;
    for (;;) {
        // Written replies are a prefix of the list: the first one not written is due.
        auto due = std::find_if(requests_.begin(), requests_.end(), [](const Request& r) { return !r.written; });
        if (due == requests_.end() || !due->ready) {
            break;
        }
        const std::string out = std::exchange(due->reply, std::string());
        // Replies that become ready while this one is written are left for this loop.
        lock.unlock();
        writer_.writeFrame(out);
        lock.lock();
        due->written = true;
        slots_.release();
    }
    writing_ = false;
}

void NativeMessagingHost::reapFinishedRequests() {
    std::list<Request> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = requests_.begin(); it != requests_.end();) {
            const auto next = std::next(it);
            if (it->written && it->done.load(std::memory_order_acquire)) {
                finished.splice(finished.end(), requests_, it);
            }
            it = next;
        }
    }
    for (Request& request : finished) {
        if (request.thread.joinable()) {
            request.thread.join();
        }
    }
}

void NativeMessagingHost::joinAllRequests() {
    // Each thread writes what is due when it ends, so once all ended every reply is out.
    for (Request& request : requests_) {
        if (request.thread.joinable()) {
            request.thread.join();
        }
    }
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace quorvane
