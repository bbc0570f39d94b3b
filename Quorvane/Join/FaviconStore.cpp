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

    // Whether an entry is looked for: only those are told of, and only their
    // texts are collected.
    std::function<bool(const std::string& key)> wanted;
    // A wanted entry ended, with its data URL or without one.
    std::function<void(const std::string& key, const Text* dataURL)> entry;
    bool topIsObject = false;

    // The piece being parsed and where it starts in the file.
    void on_piece(const char* data, std::size_t size, std::uint64_t offset) {
        piece_ = data;
        pieceSize_ = size;
        pieceOffset_ = offset;
    }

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
        if (depth_ == 1 && keyWanted_) {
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
            keyWanted_ = wanted(key_);
        } else if (depth_ == 2) {
            pendingKey_.append(last.data(), last.size());
            atDefault_ = keyWanted_ && pendingKey_ == "default";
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
            if (!isObject && keyWanted_) {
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
        const bool here = part.data() >= piece_ && part.data() + part.size() <= piece_ + pieceSize_;
        const std::uint64_t at = pieceOffset_ + static_cast<std::uint64_t>(here ? part.data() - piece_ : 0);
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

    const char* piece_ = nullptr;
    std::size_t pieceSize_ = 0;
    std::uint64_t pieceOffset_ = 0;
    int depth_ = 0;
    std::string pendingKey_;
    std::string key_;
    bool keyWanted_ = false;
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
      byteLimit_(options.byteLimit),
      readPiece_(options.readPiece) {}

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

void FaviconStore::countKeptBytes(HeldBytes& into) const {
    std::lock_guard guard(lock_);
    for (const Entry& entry : recent_) {
        into.allocation(entry.image->byteCount());
    }
    into.flatTable(index_);
    for (const auto& [key, place] : index_) {
        into.string(key);
        into.string(place.copy);
    }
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
    if (looked_) {
        // A host not looked for yet (not shown yet) is asked for: the version is looked at for it.
        if (auto found = index_.find(*key); found != index_.end() && found->second.empty()) {
            return nullptr;
        }
    }
    asked_.insert(std::move(*key));
    scheduleLocked();
    return nullptr;
}

std::vector<std::string> FaviconStore::shownKeys(const URLSource& source) const {
    std::vector<std::string> keys;
    HostSet seen;
    source([&](std::string_view url) {
        if (auto key = faviconKey(url); key && seen.insert(*key).second) {
            keys.push_back(std::move(*key));
        }
    });
    return keys;
}

std::optional<FaviconStore::Index> FaviconStore::goThrough(const ReadableFile& file,
                                                           const HostSet& wanted) const {
    Index index = withoutIcons(wanted);
    json::basic_parser<FaviconFileHandler> parser(jsonParseOptions());
    FaviconFileHandler& handler = parser.handler();
    handler.wanted = [&](const std::string& key) { return wanted.contains(key); };
    handler.entry = [&](const std::string& key, const FaviconFileHandler::Text* dataURL) {
        Place& place = index[key];
        place = Place{};
        if (dataURL == nullptr) {
            return;
        }
        if (dataURL->inFile && dataURL->text.size() <= UINT32_MAX) {
            place.offset = dataURL->offset;
            place.length = static_cast<std::uint32_t>(dataURL->text.size());
        } else {
            place.copy = dataURL->text;
        }
    };
    // Read by position, so that the version's file can be gone through again.
    const JsonTextReader reader = [&](std::uint64_t offset, char* buffer,
                                      std::size_t capacity) -> std::ptrdiff_t {
        if (stopped_) {
            return -1;
        }
        if (offset >= file.size()) {
            return 0;
        }
        return file.readAt(offset, buffer,
                           std::min<std::uint64_t>({capacity, readPiece_, file.size() - offset}));
    };
    const JsonFeed feed = feedJson(parser, reader, 0, false);
    if (!isWholeJson(parser, feed) || !handler.topIsObject) {
        return std::nullopt;
    }
    return index;
}

FaviconStore::Index FaviconStore::withoutIcons(const HostSet& hosts) {
    Index index;
    for (const std::string& key : hosts) {
        index.emplace(key, Place{});
    }
    return index;
}

bool FaviconStore::lookAtNewVersion(const std::optional<FileSignature>& signature, const HostSet& wanted) {
    // Opened as it is now, which may be newer than what was just looked at.
    auto file = signature ? appGroup_.openForReading(kFaviconFileName, false) : std::nullopt;
    const auto opened = file ? std::optional(file->signature()) : signature;
    std::optional<Index> index = file ? goThrough(*file, wanted) : std::nullopt;
    if (!index) {
        file.reset();
        index = withoutIcons(wanted);
    }
    file_ = std::move(file);
    // What the earlier version left goes after the lock is let go.
    std::list<Entry> replaced;
    {
        std::lock_guard guard(lock_);
        replaced.swap(recent_);
        decoded_.clear();
        decodedBytes_ = 0;
        index_.swap(*index);
        signature_ = opened;
        looked_ = true;
    }
    return !replaced.empty();
}

std::vector<std::string> FaviconStore::lookFor(HostSet wanted, const std::vector<std::string>* shown) {
    // Only this work writes the index: it is read here without the lock.
    std::vector<std::string> fresh;
    if (shown != nullptr) {
        for (const std::string& key : *shown) {
            if (!index_.contains(key)) {
                fresh.push_back(key);
            }
        }
    }
    boost::unordered::erase_if(wanted, [&](const std::string& key) { return index_.contains(key); });
    wanted.insert(fresh.begin(), fresh.end());
    if (wanted.empty()) {
        return fresh;
    }
    std::optional<Index> found = file_ ? goThrough(*file_, wanted) : std::nullopt;
    if (!found) {
        found = withoutIcons(wanted);
    }
    std::lock_guard guard(lock_);
    for (auto& [key, place] : *found) {
        index_.insert_or_assign(key, std::move(place));
    }
    return fresh;
}

ImageHandle FaviconStore::decodeFromFile(const std::string& key) {
    auto found = index_.find(key);
    if (found == index_.end() || found->second.empty()) {
        return nullptr;
    }
    const Place& place = found->second;
    if (!place.copy.empty()) {
        return decodeDataURL(place.copy);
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
            const auto found = index_.find(key);
            if ((whileRoom && decodedBytes_ >= byteLimit_) || decoded_.contains(key) ||
                found == index_.end() || found->second.empty()) {
                continue;
            }
        }
        ImageHandle image = decodeFromFile(key);
        std::lock_guard guard(lock_);
        if (image) {
            insertLocked(key, std::move(image));
            arrived = true;
        } else if (auto found = index_.find(key); found != index_.end()) {
            // Not tried again in this version.
            found->second = Place{};
        }
    }
    return arrived;
}

void FaviconStore::work() {
    HostSet asked;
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
    std::optional<std::vector<std::string>> shown;
    if (source) {
        shown = shownKeys(source);
        source = nullptr;
    }

    bool arrived = false;
    bool changed = false;
    // The shown hosts that this version was not looked at for before, to decode ahead.
    std::vector<std::string> fresh;
    const auto location = appGroup_.location(kFaviconFileName);
    const auto signature = location ? fileSignature(*location) : std::nullopt;
    if (!looked || signature != known) {
        changed = true;
        // Looked for: the hosts shown, else those the earlier version was
        // looked at for; and the rows' own. The earlier index goes before the
        // new one is built (a row's miss meanwhile is asked for).
        HostSet wanted;
        {
            Index earlier;
            {
                std::lock_guard guard(lock_);
                earlier.swap(index_);
                looked_ = false;
            }
            if (shown) {
                fresh = std::move(*shown);
            } else {
                for (const auto& [key, place] : earlier) {
                    fresh.push_back(key);
                }
            }
        }
        file_.reset();
        wanted.insert(fresh.begin(), fresh.end());
        wanted.insert(asked.begin(), asked.end());
        arrived = lookAtNewVersion(signature, wanted);
        preload_.clear();
    } else if (shown || !asked.empty()) {
        fresh = lookFor(asked, shown ? &*shown : nullptr);
        if (shown) {
            // Hosts no longer shown are let go, unless a row just asked for them.
            const HostSet kept(shown->begin(), shown->end());
            auto gone = [&](const std::string& key) { return !kept.contains(key) && !asked.contains(key); };
            {
                std::lock_guard guard(lock_);
                boost::unordered::erase_if(index_, [&](const auto& entry) { return gone(entry.first); });
            }
            std::erase_if(preload_, gone);
        }
    }
    preload_.insert(preload_.end(), std::make_move_iterator(fresh.begin()),
                    std::make_move_iterator(fresh.end()));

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
        // The icons and the index of the earlier version leave free pages behind.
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
