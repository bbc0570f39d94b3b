#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Join/ImageDecoder.hpp"
#include "Platform/FileSignature.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

// Site icons for the popover's bookmark rows, from the data URLs that the
// extension's scripts keep by origin in "storage_pagecellar_favicons.json".
//
// The file may hold thousands of large icons, most of them of sites no
// bookmark points to, so only the hosts of the bookmarks shown are decoded,
// each at the size a row draws it, and the decoded icons are bounded in
// total (the least recently drawn go first). The file is large too: it is
// read and parsed only on the background queue, once per version of it (told
// by its signature), and one read serves every icon asked for until then.
// A row asks on the main thread and never waits: an icon not decoded yet is
// no icon for now, and the arrival handler, on the main queue, says when
// icons came so that the rows are drawn again.
class FaviconStore : public std::enable_shared_from_this<FaviconStore> {
  public:
    static constexpr const char* kFaviconFileName = "storage_pagecellar_favicons.json";
    // Twice the 16-point icon of a row at a device pixel ratio of 2.
    static constexpr int kDefaultIconPixels = 64;
    static constexpr std::size_t kDefaultByteLimit = 32 * 1024 * 1024;

    struct Options {
        // Reads the file and decodes; a process-wide serial queue when null.
        MainQueue* background = nullptr;
        // Where the arrival handler runs.
        MainQueue* main = nullptr;
        // The largest edge, in pixels, at which an icon is kept.
        int iconPixels = kDefaultIconPixels;
        // The most the decoded icons may take together.
        std::size_t byteLimit = kDefaultByteLimit;
    };

    // Visits every URL whose host may be shown. Runs on the background queue,
    // so it must hold what it visits.
    using URLSource = std::function<void(const std::function<void(std::string_view url)>& visit)>;

    // The gateway must outlive the store. The store is owned by a shared
    // pointer so that background work can hold it weakly.
    static std::shared_ptr<FaviconStore> create(const AppGroupManager& appGroup,
                                                std::shared_ptr<const ImageDecoder> decoder, Options options);

    // Makes the hosts of `shown` the ones to decode, and looks at the file in
    // the background: a new version is read, an unchanged one only when some
    // newly shown host has an icon there that is not decoded. Returns at once.
    void preloadInBackground(URLSource shown);

    // The icon for a bookmark's URL, from memory only; nothing (the row shows
    // its placeholder) when it is not decoded. A host that the current file
    // may hold is then fetched in the background; one it lacks is not looked
    // for again until the file changes.
    ImageHandle image(std::string_view url);

    // Called on the main queue after icons came or went.
    void setArrivalHandler(std::function<void()> handler);

    // What the decoded icons take now, in bytes.
    std::size_t decodedBytes() const;

    // The image of a data URL whose payload, after the first comma, is strict base64.
    ImageHandle decodeDataURL(std::string_view dataURL) const;

    // Scheme + "://" + host, both as written (no case folding; no port, user,
    // path, query or fragment); nothing without a scheme or a host.
    static std::optional<std::string> faviconKey(std::string_view url);

    // Strict base64: the alphabet and its padding only, in whole groups of four.
    static std::optional<std::string> decodeBase64(std::string_view text);

  private:
    FaviconStore(const AppGroupManager& appGroup, std::shared_ptr<const ImageDecoder> decoder, Options options);

    struct Entry {
        std::string key;
        ImageHandle image;
    };
    // What one look at the file found.
    struct Loaded;

    // Queues a look at the file unless one is queued. Needs lock_.
    void scheduleLocked();
    // The look at the file, on the background queue.
    void load();
    std::vector<std::string> shownKeys(const URLSource& source) const;
    Loaded readFile(const std::unordered_set<std::string>& wanted,
                    const std::unordered_set<std::string>& asked, std::size_t room) const;
    void insertLocked(std::string key, ImageHandle image);
    void evictLocked();
    void notifyArrival();

    const AppGroupManager& appGroup_;
    std::shared_ptr<const ImageDecoder> decoder_;
    MainQueue& background_;
    MainQueue* main_;
    const int iconPixels_;
    const std::size_t byteLimit_;
    Logger logger_{"FaviconStore"};

    mutable std::mutex lock_;
    // Guarded by lock_. The decoded icons, the most recently used first.
    std::list<Entry> recent_;
    std::unordered_map<std::string, std::list<Entry>::iterator> decoded_;
    std::size_t decodedBytes_ = 0;
    // Whether the file was looked at yet, and what its version held: hashes
    // of the hosts with a data URL (a host outside it is a miss with no read)
    // and the hosts looked for in it that gave no icon.
    bool looked_ = false;
    std::optional<FileSignature> signature_;
    std::unordered_set<std::size_t> held_;
    std::unordered_set<std::string> unavailable_;
    // Hosts asked for since the last look began, shown URLs that no look
    // took yet, and whether a look is queued.
    std::unordered_set<std::string> asked_;
    URLSource shown_;
    bool queued_ = false;
    std::function<void()> arrival_;

    // Only the background queue uses these: the hosts shown, and those of
    // them that a read of the current version went through.
    std::vector<std::string> shownKeys_;
    std::unordered_set<std::string> considered_;
};

}  // namespace quorvane
