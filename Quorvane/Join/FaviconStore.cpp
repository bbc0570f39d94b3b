#include "Join/FaviconStore.hpp"

#include "Platform/SerialQueueExecutor.hpp"
#include "Storage/MainThreadActivity.hpp"

namespace quorvane {

namespace {

MainQueue& processBackgroundQueue() {
    // Never destroyed, so that a preload still queued at exit has a queue to finish on.
    static SerialQueueExecutor* queue = new SerialQueueExecutor("app.quorvane.FaviconStore.preload");
    return *queue;
}

bool isSchemeCharacter(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) {
        return alpha;
    }
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isHostCharacter(char c) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
        return true;  // an international name, kept as written
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool isDigits(std::string_view text) {
    return text.find_first_not_of("0123456789") == std::string_view::npos;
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
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    std::string_view scheme = url.substr(0, colon);
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (!isSchemeCharacter(scheme[i], i == 0)) {
            return std::nullopt;
        }
    }
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") {
        return std::nullopt;  // no authority, so no host (a mail link, for one)
    }
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::size_t at = authority.rfind('@');
    std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view host;
    std::string_view afterHost;
    if (!hostPort.empty() && hostPort.front() == '[') {
        std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = hostPort.substr(0, close + 1);
        afterHost = hostPort.substr(close + 1);
        if (host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") !=
            std::string_view::npos) {
            return std::nullopt;
        }
    } else {
        std::size_t portColon = hostPort.find(':');
        host = hostPort.substr(0, portColon);
        afterHost = portColon == std::string_view::npos ? std::string_view() : hostPort.substr(portColon);
        for (char c : host) {
            if (!isHostCharacter(c)) {
                return std::nullopt;
            }
        }
    }
    if (host.empty() || host == "[]") {
        return std::nullopt;
    }
    if (!afterHost.empty() && (afterHost.front() != ':' || !isDigits(afterHost.substr(1)))) {
        return std::nullopt;
    }
    return std::string(scheme) + "://" + std::string(host);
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
