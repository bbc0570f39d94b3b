#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "Join/ImageDecoder.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

// Site icons for the popover's bookmark rows, from the data URLs that the
// extension's scripts keep by origin in "storage_pagecellar_favicons.json".
// Every icon is decoded in the background ahead of the rows; an icon asked for
// before that is read from the file on the spot. Both hits and misses are
// remembered until clearCache(), so drawing a row never reads the file twice.
class FaviconStore : public std::enable_shared_from_this<FaviconStore> {
  public:
    static constexpr const char* kFaviconFileName = "storage_pagecellar_favicons.json";
    static constexpr const char* kMissLabel = "faviconMiss";

    // `background` runs the preload; a process-wide background queue when null.
    // The gateway must outlive the store. The store is owned by a shared pointer
    // so that a preload can hold it weakly.
    static std::shared_ptr<FaviconStore> create(const AppGroupManager& appGroup,
                                                std::shared_ptr<const ImageDecoder> decoder,
                                                MainQueue* background = nullptr);

    // Starts decoding every icon of the file in the background and returns at
    // once. The work does nothing once the store is gone, and its icons are
    // dropped when clearCache() ran in the meantime.
    void preloadInBackground();

    // The icon for a bookmark's URL, or nothing (the row shows its placeholder).
    ImageHandle image(std::string_view url);

    // Forgets every icon and every miss, so that the next lookups see the file
    // as it is now; the caller then starts a new preload.
    void clearCache();

    // The image of a data URL whose payload, after the first comma, is strict base64.
    ImageHandle decodeDataURL(std::string_view dataURL) const;

    // Scheme + "://" + host, both as written (no case folding; no port, user,
    // path, query or fragment); nothing without a scheme or a host.
    static std::optional<std::string> faviconKey(std::string_view url);

    // Strict base64: the alphabet and its padding only, in whole groups of four.
    static std::optional<std::string> decodeBase64(std::string_view text);

  private:
    FaviconStore(const AppGroupManager& appGroup, std::shared_ptr<const ImageDecoder> decoder,
                 MainQueue& background);

    void preload(std::uint64_t generation);
    ImageHandle loadFromFile(const std::string& key) const;

    const AppGroupManager& appGroup_;
    std::shared_ptr<const ImageDecoder> decoder_;
    MainQueue& background_;
    Logger logger_{"FaviconStore"};
    std::mutex lock_;
    // Guarded by lock_.
    std::unordered_map<std::string, ImageHandle> cache_;
    std::unordered_set<std::string> misses_;
    std::uint64_t generation_ = 0;
};

}  // namespace quorvane
