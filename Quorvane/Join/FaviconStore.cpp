#include "Join/FaviconStore.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>

#include "Platform/BackgroundRelease.hpp"
#include "Platform/SerialQueueExecutor.hpp"
#include "Platform/URLReference.hpp"

namespace quorvane {

namespace {

MainQueue& processBackgroundQueue() {
    // Never destroyed, so that work still queued at exit has a queue to finish on.
    static SerialQueueExecutor* queue = new SerialQueueExecutor("app.quorvane.FaviconStore.load");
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

// Goes through the favicon file without building a document of it: it tells
// for each entry (a top-level key) whether its value is an object with a
// string "default", and hands over that string only for the hosts asked
// about. As a document would, the last of repeated keys counts.
class FaviconFileHandler {
  public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // Whether the data URL of a host is wanted.
    std::function<bool(const std::string& key)> wanted;
    // An entry ended: its data URL (only when wanted) and whether it has one.
    std::function<void(const std::string& key, bool hasDataURL, const std::string& dataURL)> entry;
    bool topIsObject = false;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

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
            entry(key_, hasDefault_, text_);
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
            wantedKey_ = wanted(key_);
        } else if (depth_ == 2) {
            pendingKey_.append(last.data(), last.size());
            atDefault_ = pendingKey_ == "default";
        }
        pendingKey_.clear();
        return true;
    }
    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        if (depth_ == 2 && atDefault_ && wantedKey_) {
            if (!inText_) {
                text_.clear();
                inText_ = true;
            }
            text_.append(part.data(), part.size());
        }
        return true;
    }
    bool on_string(json::string_view last, std::size_t, json::error_code&) {
        if (depth_ == 1) {
            valueStarts(false);
        } else if (depth_ == 2 && atDefault_) {
            if (wantedKey_) {
                if (!inText_) {
                    text_.clear();
                }
                text_.append(last.data(), last.size());
            }
            inText_ = false;
            atDefault_ = false;
            hasDefault_ = true;
        }
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
    bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
    bool on_bool(bool, json::error_code&) { return scalar(); }
    bool on_null(json::error_code&) { return scalar(); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

  private:
    // A value other than a string began at the current depth.
    void valueStarts(bool isObject) {
        if (depth_ == 1) {
            hasDefault_ = false;
            atDefault_ = false;
            text_.clear();
            if (!isObject) {
                entry(key_, false, text_);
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

    int depth_ = 0;
    std::string pendingKey_;
    std::string key_;
    bool wantedKey_ = false;
    bool atDefault_ = false;
    bool hasDefault_ = false;
    bool inText_ = false;
    std::string text_;
};

std::size_t hostHash(std::string_view key) {
    return std::hash<std::string_view>{}(key);
}

}  // namespace

std::shared_ptr<FaviconStore> FaviconStore::create(const AppGroupManager& appGroup,
                                                   std::shared_ptr<const ImageDecoder> decoder, Options options) {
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
    if (queued_) {
        return;
    }
    queued_ = true;
    background_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->load();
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
    if (looked_ && (!held_.contains(hostHash(*key)) || unavailable_.contains(*key))) {
        return nullptr;
    }
    asked_.insert(std::move(*key));
    scheduleLocked();
    return nullptr;
}

std::vector<std::string> FaviconStore::shownKeys(const URLSource& source) const {
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen;
    if (source) {
        source([&](std::string_view url) {
            if (auto key = faviconKey(url); key && seen.insert(*key).second) {
                keys.push_back(std::move(*key));
            }
        });
    }
    return keys;
}

struct FaviconStore::Loaded {
    std::unordered_set<std::size_t> held;
    std::vector<Entry> images;
    // The hosts looked for that gave no icon.
    std::unordered_set<std::string> unavailable;
};

FaviconStore::Loaded FaviconStore::readFile(const std::unordered_set<std::string>& wanted,
                                            const std::unordered_set<std::string>& asked,
                                            std::size_t room) const {
    // A file that cannot be read or is no JSON object holds no icon.
    auto nothing = [&] {
        Loaded none;
        none.unavailable = wanted;
        none.unavailable.insert(asked.begin(), asked.end());
        return none;
    };
    Loaded loaded;
    const auto data = appGroup_.readData(kFaviconFileName, false);
    if (!data || data->empty()) {
        return nothing();
    }
    // What each looked-for host gave: an icon, or nothing (null); hosts left
    // out for room are neither.
    std::unordered_map<std::string, ImageHandle> found;
    std::unordered_set<std::string> leftOut;
    std::size_t spent = 0;
    json::parse_options options;
    options.max_depth = kJsonMaxDepth;
    json::basic_parser<FaviconFileHandler> parser(options);
    FaviconFileHandler& handler = parser.handler();
    handler.wanted = [&](const std::string& key) { return asked.contains(key) || wanted.contains(key); };
    handler.entry = [&](const std::string& key, bool hasDataURL, const std::string& dataURL) {
        if (hasDataURL) {
            loaded.held.insert(hostHash(key));
        } else {
            loaded.held.erase(hostHash(key));
        }
        if (!asked.contains(key) && !wanted.contains(key)) {
            return;
        }
        // What the rows asked for comes whatever the room; the rest of the
        // shown hosts only while there is room, and later when asked.
        if (hasDataURL && !asked.contains(key) && spent >= room) {
            leftOut.insert(key);
            return;
        }
        ImageHandle image = hasDataURL ? decodeDataURL(dataURL) : nullptr;
        if (image) {
            spent += image->byteCount();
        }
        found[key] = std::move(image);
    };
    json::error_code error;
    const std::size_t used = parser.write_some(false, data->data(), data->size(), error);
    if (error || used != data->size() || !parser.done() || !handler.topIsObject) {
        return nothing();
    }
    for (const auto* keys : {&wanted, &asked}) {
        for (const std::string& key : *keys) {
            auto result = found.find(key);
            if (result == found.end()) {
                if (!leftOut.contains(key)) {
                    loaded.unavailable.insert(key);
                }
            } else if (!result->second) {
                loaded.unavailable.insert(key);
            }
        }
    }
    // The asked hosts last, so that they count as the most recently used.
    for (auto* pass : {&wanted, &asked}) {
        for (auto& [key, image] : found) {
            if (image && pass->contains(key) && (pass == &asked || !asked.contains(key))) {
                loaded.images.push_back(Entry{key, image});
            }
        }
    }
    return loaded;
}

void FaviconStore::load() {
    URLSource source;
    bool sourceChanged = false;
    std::unordered_set<std::string> asked;
    bool looked = false;
    std::optional<FileSignature> known;
    {
        std::lock_guard guard(lock_);
        queued_ = false;
        asked.swap(asked_);
        // Taken, so that the store holds no bookmarks of its own.
        if (shown_) {
            source = std::move(shown_);
            shown_ = nullptr;
            sourceChanged = true;
        }
        looked = looked_;
        known = signature_;
    }
    if (sourceChanged) {
        shownKeys_ = shownKeys(source);
        source = nullptr;
    }
    const auto location = appGroup_.location(kFaviconFileName);
    const auto signature = location ? fileSignature(*location) : std::nullopt;
    const bool changed = !looked || signature != known;
    if (changed) {
        considered_.clear();
    }
    std::unordered_set<std::string> wanted;
    for (const std::string& key : shownKeys_) {
        if (considered_.insert(key).second) {
            wanted.insert(key);
        }
    }
    std::size_t room = byteLimit_;
    if (!changed) {
        // The same version: only what it holds and gave no answer for yet.
        std::lock_guard guard(lock_);
        auto answered = [&](const std::string& key) {
            return !held_.contains(hostHash(key)) || decoded_.contains(key) || unavailable_.contains(key);
        };
        std::erase_if(wanted, answered);
        std::erase_if(asked, answered);
        room -= std::min(room, decodedBytes_);
        if (wanted.empty() && asked.empty()) {
            return;
        }
    }

    Loaded loaded;
    if (signature) {
        loaded = readFile(wanted, asked, room);
    }
    const bool arrived = !loaded.images.empty();
    std::list<Entry> replaced;
    {
        std::lock_guard guard(lock_);
        if (changed) {
            replaced.swap(recent_);
            decoded_.clear();
            decodedBytes_ = 0;
            held_ = std::move(loaded.held);
            unavailable_ = std::move(loaded.unavailable);
            signature_ = signature;
            looked_ = true;
        } else {
            unavailable_.merge(loaded.unavailable);
        }
        for (Entry& entry : loaded.images) {
            insertLocked(std::move(entry.key), std::move(entry.image));
        }
        evictLocked();
    }
    if (arrived || !replaced.empty()) {
        replaced.clear();
        notifyArrival();
    }
    if (signature) {
        // The file's bytes and the icons it replaced leave free pages behind.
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
}

void FaviconStore::evictLocked() {
    while (decodedBytes_ > byteLimit_ && !recent_.empty()) {
        const Entry& oldest = recent_.back();
        decodedBytes_ -= oldest.image->byteCount();
        decoded_.erase(oldest.key);
        recent_.pop_back();
    }
}

void FaviconStore::notifyArrival() {
    if (main_ == nullptr) {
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
