#include "Join/FaviconStore.hpp"

#include "Platform/SerialQueueExecutor.hpp"
#include "Platform/URLReference.hpp"
#include "Storage/MainThreadActivity.hpp"

namespace quorvane {

namespace {

MainQueue& processBackgroundQueue() {
    // Never destroyed, so that a preload still queued at exit has a queue to finish on.
    static SerialQueueExecutor* queue = new SerialQueueExecutor("app.quorvane.FaviconStore.preload");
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

}  // namespace

std::shared_ptr<FaviconStore> FaviconStore::create(const AppGroupManager& appGroup,
                                                   std::shared_ptr<const ImageDecoder> decoder,
                                                   MainQueue* background) {
    return std::shared_ptr<FaviconStore>(new FaviconStore(
        appGroup, std::move(decoder), background != nullptr ? *background : processBackgroundQueue()));
}

FaviconStore::FaviconStore(const AppGroupManager& appGroup, std::shared_ptr<const ImageDecoder> decoder,
                           MainQueue& background)
    : appGroup_(appGroup), decoder_(std::move(decoder)), background_(background) {}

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
    return decoder_->decode(*bytes);
}

void FaviconStore::preloadInBackground() {
    std::uint64_t generation;
    {
        std::lock_guard guard(lock_);
        generation = generation_;
    }
    background_.post([weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) {
            self->preload(generation);
        }
    });
}

void FaviconStore::preload(std::uint64_t generation) {
    auto file = appGroup_.readJSONValue(kFaviconFileName);
    if (!file || !file->is_object()) {
        return;
    }
    std::unordered_map<std::string, ImageHandle> decoded;
    for (const auto& [key, value] : file->get_object()) {
        const json::object* entry = jsonObject(&value);
        auto dataURL = entry != nullptr ? jsonString(*entry, "default") : std::nullopt;
        if (!dataURL) {
            continue;
        }
        if (ImageHandle image = decodeDataURL(*dataURL)) {
            decoded[std::string(key)] = std::move(image);
        }
    }
    std::lock_guard guard(lock_);
    if (generation != generation_) {
        return;  // the cache was cleared meanwhile; a newer preload brings the icons
    }
    for (auto& [key, image] : decoded) {
        misses_.erase(key);
        cache_[key] = std::move(image);
    }
}

ImageHandle FaviconStore::image(std::string_view url) {
    auto key = faviconKey(url);
    if (!key) {
        return nullptr;
    }
    {
        std::lock_guard guard(lock_);
        if (auto found = cache_.find(*key); found != cache_.end()) {
            return found->second;
        }
        if (misses_.contains(*key)) {
            return nullptr;
        }
    }
    ImageHandle image;
    {
        MainThreadActivityScope activity(kMissLabel);
        image = loadFromFile(*key);
    }
    std::lock_guard guard(lock_);
    if (image) {
        cache_[*key] = image;
    } else {
        misses_.insert(*key);
    }
    return image;
}

ImageHandle FaviconStore::loadFromFile(const std::string& key) const {
    if (!appGroup_.containerURL()) {
        return nullptr;
    }
    auto file = appGroup_.readJSONValue(kFaviconFileName);
    const json::object* entries = file ? jsonObject(&*file) : nullptr;
    const json::object* entry = entries != nullptr ? jsonObject(*entries, key) : nullptr;
    auto dataURL = entry != nullptr ? jsonString(*entry, "default") : std::nullopt;
    return dataURL ? decodeDataURL(*dataURL) : nullptr;
}

void FaviconStore::clearCache() {
    std::lock_guard guard(lock_);
    cache_.clear();
    misses_.clear();
    ++generation_;
}

}  // namespace quorvane
