#include "Join/FaviconStore.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>

#include "Platform/BackgroundRelease.hpp"
#include "Platform/SerialQueue.hpp"
#include "Platform/SerialQueueExecutor.hpp"
#include "Platform/URLReference.hpp"

namespace quorvane {

namespace {

MainQueue& processBackgroundQueue() {
    // Never destroyed, so that work still queued at exit has a queue to finish on.
    static SerialQueueExecutor* queue = [] {
        auto* made = new SerialQueueExecutor("app.quorvane.FaviconStore.load");
        // Most of its work is decoding ahead, which nobody waits for.
        made->post(lowerCurrentThreadPriority);
        return made;
    }();
    return *queue;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Goes through the favicon file in pieces without building a document of it.
// For each entry (a top-level key) it tells whether the value is an object
// with a string "default", and where that string lies in the file when its
// bytes there are the text itself (no escapes), else the text. As a document
// would, the last of repeated keys counts.
class FaviconFileHandler : public JsonScanHandler<FaviconFileHandler> {
  public:
    // A data URL as the file holds it.
    struct Text {
        std::string_view text;
        // Whether the file's bytes at `offset` are the text itself.
        bool inFile;
        std::uint64_t offset;
    };

    // The piece being parsed and where it starts in the file.
    const char* piece = nullptr;
    std::size_t pieceSize = 0;
    std::uint64_t pieceOffset = 0;
    // An entry ended, with its data URL or without one.
    std::function<void(const std::string& key, const Text* dataURL)> entry;
    bool topIsObject = false;

    bool on_object_begin(json::error_code&) {
        if (depth_ == 0) {
            topIsObject = true;
        } else {
            valueStarts(true);
        }
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) {
        --depth_;
        if (depth_ == 1) {
            const Text text{text_, inFile_, start_};
            entry(key_, hasDefault_ ? &text : nullptr);
        }
        return true;
    }
    bool on_array_begin(json::error_code&) {
        valueStarts(false);
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        --depth_;
        return true;
    }
    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        if (depth_ == 1 || depth_ == 2) {
            pendingKey_.append(part.data(), part.size());
        }
        return true;
    }
    bool on_key(json::string_view last, std::size_t, json::error_code&) {
        if (depth_ == 1) {
            pendingKey_.append(last.data(), last.size());
            key_.swap(pendingKey_);
        } else if (depth_ == 2) {
            pendingKey_.append(last.data(), last.size());
            atDefault_ = pendingKey_ == "default";
        }
        pendingKey_.clear();
        return true;
    }
    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        if (depth_ == 2 && atDefault_) {
            textPart(part);
        }
        return true;
    }
    bool on_string(json::string_view last, std::size_t, json::error_code&) {
        if (depth_ == 1) {
            valueStarts(false);
        } else if (depth_ == 2 && atDefault_) {
            textPart(last);
            inText_ = false;
            atDefault_ = false;
            hasDefault_ = true;
        }
        return true;
    }

  private:
    friend JsonScanHandler;

    // A value other than a string began at the current depth.
    void valueStarts(bool isObject) {
        if (depth_ == 1) {
            hasDefault_ = false;
            atDefault_ = false;
            if (!isObject) {
                entry(key_, nullptr);
            }
        } else if (depth_ == 2 && atDefault_) {
            atDefault_ = false;
            hasDefault_ = false;
        }
    }
    bool scalar() {
        valueStarts(false);
        return true;
    }
    // The parser hands over unescaped runs as they lie in the piece, and
    // escapes from a buffer of its own.
    void textPart(json::string_view part) {
        const bool here = part.data() >= piece && part.data() + part.size() <= piece + pieceSize;
        const std::uint64_t at = pieceOffset + static_cast<std::uint64_t>(here ? part.data() - piece : 0);
        if (!inText_) {
            text_.clear();
            inFile_ = here;
            start_ = at;
            inText_ = true;
        } else {
            inFile_ = inFile_ && here && at == start_ + text_.size();
        }
        text_.append(part.data(), part.size());
    }

    int depth_ = 0;
    std::string pendingKey_;
    std::string key_;
    bool atDefault_ = false;
    bool hasDefault_ = false;
    bool inText_ = false;
    std::string text_;
    bool inFile_ = false;
    std::uint64_t start_ = 0;
};

}  // namespace

std::shared_ptr<FaviconStore> FaviconStore::create(const AppGroupManager& appGroup,
                                                   std::shared_ptr<const ImageDecoder> decoder,
                                                   Options options) {
    return std::shared_ptr<FaviconStore>(new FaviconStore(appGroup, std::move(decoder), options));
}

FaviconStore::FaviconStore(const AppGroupManager& appGroup, std::shared_ptr<const ImageDecoder> decoder,
                           Options options)
    : appGroup_(appGroup),
      decoder_(std::move(decoder)),
      background_(options.background != nullptr ? *options.background : processBackgroundQueue()),
      main_(options.main),
      iconPixels_(options.iconPixels),
      byteLimit_(options.byteLimit) {}

std::optional<std::string> FaviconStore::faviconKey(std::string_view url) {
    auto reference = parseURLReference(url);
    // A URL without an authority has no host (a mail link, for one).
    if (!reference || !reference->scheme || !reference->host || reference->host->empty()) {
        return std::nullopt;
    }
    return *reference->scheme + "://" + *reference->host;
}

std::optional<std::string> FaviconStore::decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t group = 0; group < text.size(); group += 4) {
        bool last = group + 4 == text.size();
        std::size_t significant = last ? 4 - padding : 4;
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            int value = i < significant ? base64Value(text[group + i]) : 0;
            if (value < 0) {
                return std::nullopt;  // outside the alphabet, or padding before the end
            }
            bits = (bits << 6) | static_cast<std::uint32_t>(value);
        }
        bytes += static_cast<char>((bits >> 16) & 0xFF);
        if (significant > 2) {
            bytes += static_cast<char>((bits >> 8) & 0xFF);
        }
        if (significant > 3) {
            bytes += static_cast<char>(bits & 0xFF);
        }
    }
    return bytes;
}

ImageHandle FaviconStore::decodeDataURL(std::string_view dataURL) const {
    std::size_t comma = dataURL.find(',');
    if (comma == std::string_view::npos) {
        return nullptr;
    }
    auto bytes = decodeBase64(dataURL.substr(comma + 1));
    if (!bytes) {
        logger_.error("Malformed base64 favicon data URL");
        return nullptr;
    }
    return decoder_->decode(*bytes, iconPixels_);
}

void FaviconStore::setArrivalHandler(std::function<void()> handler) {
    arrival_ = std::move(handler);
}

void FaviconStore::stop() {
    std::unique_lock guard(lock_);
    stopped_ = true;
    idle_.wait(guard, [this] { return !working_; });
}

std::size_t FaviconStore::decodedBytes() const {
    std::lock_guard guard(lock_);
    return decodedBytes_;
}

void FaviconStore::preloadInBackground(URLSource shown) {
    if (!shown) {
        shown = [](const auto&) {};
    }
    std::lock_guard guard(lock_);
    std::swap(shown_, shown);
    scheduleLocked();
}

void FaviconStore::scheduleLocked() {
    if (queued_ || stopped_) {
        return;
    }
    queued_ = true;
    background_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->work();
        }
    });
}

ImageHandle FaviconStore::image(std::string_view url) {
    auto key = faviconKey(url);
    if (!key) {
        return nullptr;
    }
    std::lock_guard guard(lock_);
    if (auto found = decoded_.find(*key); found != decoded_.end()) {
        recent_.splice(recent_.begin(), recent_, found->second);
        return found->second->image;
    }
    if (looked_ && (!places_.contains(*key) || unavailable_.contains(*key))) {
        return nullptr;
    }
    asked_.insert(std::move(*key));
    scheduleLocked();
    return nullptr;
}

std::vector<std::string> FaviconStore::shownKeys(const URLSource& source) const {
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen;
    source([&](std::string_view url) {
        if (auto key = faviconKey(url); key && seen.insert(*key).second) {
            keys.push_back(std::move(*key));
        }
    });
    return keys;
}

struct FaviconStore::Version {
    // False when the file could not be read through or is no JSON object: it
    // then holds no icon at all.
    bool readable = false;
    std::unordered_map<std::string, Place> places;
    std::vector<std::string> copies;
};

FaviconStore::Version FaviconStore::goThrough(ReadableFile* file) const {
    Version version;
    if (file == nullptr) {
        return version;
    }
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    json::basic_parser<FaviconFileHandler> parser(options);
    FaviconFileHandler& handler = parser.handler();
    handler.entry = [&](const std::string& key, const FaviconFileHandler::Text* dataURL) {
        if (dataURL == nullptr) {
            version.places.erase(key);
            return;
        }
        Place place;
        if (dataURL->inFile && dataURL->text.size() <= UINT32_MAX) {
            place.offset = dataURL->offset;
            place.length = static_cast<std::uint32_t>(dataURL->text.size());
        } else {
            place.copy = static_cast<std::int32_t>(version.copies.size());
            version.copies.emplace_back(dataURL->text);
        }
        version.places[key] = place;
    };
    std::vector<char> piece(1 << 16);
    std::uint64_t offset = 0;
    json::error_code error;
    for (;;) {
        const std::ptrdiff_t got = stopped_ ? -1 : file->read(piece.data(), piece.size());
        if (got < 0) {
            return Version{};
        }
        if (got == 0) {
            break;
        }
        const auto size = static_cast<std::size_t>(got);
        handler.piece = piece.data();
        handler.pieceSize = size;
        handler.pieceOffset = offset;
        if (parser.write_some(true, piece.data(), size, error) != size || error) {
            return Version{};
        }
        offset += size;
    }
    handler.piece = nullptr;
    handler.pieceSize = 0;
    parser.write_some(false, nullptr, 0, error);
    if (error || !parser.done() || !handler.topIsObject) {
        return Version{};
    }
    version.readable = true;
    return version;
}

ImageHandle FaviconStore::decodeFromFile(const std::string& key) {
    auto found = places_.find(key);
    if (found == places_.end()) {
        return nullptr;
    }
    const Place& place = found->second;
    if (place.copy >= 0) {
        return decodeDataURL(copies_[static_cast<std::size_t>(place.copy)]);
    }
    std::string text;
    if (!file_ || !file_->readAt(place.offset, place.length, text)) {
        return nullptr;
    }
    return decodeDataURL(text);
}

bool FaviconStore::decode(const std::vector<std::string>& keys, bool whileRoom) {
    bool arrived = false;
    for (const std::string& key : keys) {
        {
            std::lock_guard guard(lock_);
            if (stopped_) {
                break;
            }
            if ((whileRoom && decodedBytes_ >= byteLimit_) || decoded_.contains(key) ||
                unavailable_.contains(key) || !places_.contains(key)) {
                continue;
            }
        }
        ImageHandle image = decodeFromFile(key);
        std::lock_guard guard(lock_);
        if (image) {
            insertLocked(key, std::move(image));
            arrived = true;
        } else {
            unavailable_.insert(key);
        }
    }
    return arrived;
}

void FaviconStore::work() {
    std::unordered_set<std::string> asked;
    URLSource source;
    bool looked = false;
    std::optional<FileSignature> known;
    {
        std::lock_guard guard(lock_);
        queued_ = false;
        if (stopped_) {
            return;
        }
        working_ = true;
        asked.swap(asked_);
        // Taken, so that the store holds no bookmarks of its own.
        source = std::move(shown_);
        shown_ = nullptr;
        looked = looked_;
        known = signature_;
    }
    struct Done {
        FaviconStore& store;
        ~Done() {
            std::lock_guard guard(store.lock_);
            store.working_ = false;
            store.idle_.notify_all();
        }
    } done{*this};
    bool replan = false;
    if (source) {
        shownKeys_ = shownKeys(source);
        source = nullptr;
        replan = true;
    }

    bool arrived = false;
    bool changed = false;
    const auto location = appGroup_.location(kFaviconFileName);
    const auto signature = location ? fileSignature(*location) : std::nullopt;
    if (!looked || signature != known) {
        changed = true;
        // Opened as it is now, which may be newer than what was just looked at.
        auto file = signature ? appGroup_.openForReading(kFaviconFileName, false) : std::nullopt;
        const auto opened = file ? std::optional(file->signature()) : signature;
        Version version = goThrough(file ? &*file : nullptr);
        file_ = version.readable ? std::move(file) : std::nullopt;
        copies_ = std::move(version.copies);
        // What the earlier version left goes after the lock is let go.
        std::list<Entry> replaced;
        std::unordered_set<std::string> unavailable;
        {
            std::lock_guard guard(lock_);
            replaced.swap(recent_);
            decoded_.clear();
            decodedBytes_ = 0;
            places_.swap(version.places);
            unavailable.swap(unavailable_);
            signature_ = opened;
            looked_ = true;
        }
        arrived = !replaced.empty();
        planned_.clear();
        preload_.clear();
        replan = true;
    }
    if (replan) {
        // Hosts no longer shown are not decoded ahead any more (after a new
        // version of the file, nothing is planned yet).
        if (!preload_.empty()) {
            const std::unordered_set<std::string> shown(shownKeys_.begin(), shownKeys_.end());
            std::erase_if(preload_, [&](const std::string& key) { return !shown.contains(key); });
        }
        for (const std::string& key : shownKeys_) {
            if (planned_.insert(key).second) {
                preload_.push_back(key);
            }
        }
    }

    // What the rows asked for first, then a batch of the shown hosts while they fit.
    arrived = decode(std::vector<std::string>(asked.begin(), asked.end()), false) || arrived;
    std::vector<std::string> batch;
    while (batch.size() < kPreloadBatch && !preload_.empty()) {
        batch.push_back(std::move(preload_.front()));
        preload_.pop_front();
    }
    arrived = decode(batch, true) || arrived;
    {
        std::lock_guard guard(lock_);
        if (decodedBytes_ >= byteLimit_) {
            // The rest come when a row asks for them.
            preload_.clear();
        }
        if (!preload_.empty()) {
            scheduleLocked();
        }
    }
    if (arrived) {
        notifyArrival();
    }
    if (changed) {
        // The icons of the earlier version leave free pages behind.
        returnFreedMemorySoon();
    }
}

void FaviconStore::insertLocked(std::string key, ImageHandle image) {
    if (auto found = decoded_.find(key); found != decoded_.end()) {
        decodedBytes_ -= found->second->image->byteCount();
        recent_.erase(found->second);
        decoded_.erase(found);
    }
    decodedBytes_ += image->byteCount();
    recent_.push_front(Entry{key, std::move(image)});
    decoded_.emplace(std::move(key), recent_.begin());
    // The least recently used go, never the icon just decoded.
    while (decodedBytes_ > byteLimit_ && recent_.size() > 1) {
        const Entry& oldest = recent_.back();
        decodedBytes_ -= oldest.image->byteCount();
        decoded_.erase(oldest.key);
        recent_.pop_back();
    }
}

void FaviconStore::notifyArrival() {
    if (main_ == nullptr || stopped_) {
        return;
    }
    main_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->arrival_) {
            self->arrival_();
        }
    });
}

}  // namespace quorvane
