#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
#include "Platform/AtomicFile.hpp"
#include "Platform/FileSignature.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

// Site icons for the popover's bookmark rows, from the data URLs that the
// extension's scripts keep by origin in "storage_pagecellar_favicons.json".
//
// The file may hold thousands of large icons, most of them of sites no
// bookmark points to. So only the hosts of the bookmarks shown are decoded,
// each at the size a row draws it, and the decoded icons are bounded in total
// (the least recently drawn go first). The file is large too: it is gone
// through once per version of it (told by its signature), on the background
// queue, in pieces, noting where each host's icon lies; an icon is then read
// alone from that version when it is decoded, also after it was pushed out.
// A row asks on the main thread and never waits: an icon not decoded yet is
// no icon for now, and the arrival handler, on the main queue, says when
// icons came so that the rows are drawn again.
class FaviconStore : public std::enable_shared_from_this<FaviconStore> {
  public:
    static constexpr const char* kFaviconFileName = "storage_pagecellar_favicons.json";
    // Twice the 16-point icon of a row at a device pixel ratio of 2.
    static constexpr int kDefaultIconPixels = 64;
    static constexpr std::size_t kDefaultByteLimit = 32 * 1024 * 1024;
    // Icons of shown hosts decoded ahead per background task, so that the
    // icons a row asks for never wait behind the whole preload.
    static constexpr std::size_t kPreloadBatch = 16;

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

    // Makes the hosts of `shown` the ones to decode ahead, while they fit,
    // and looks at the file in the background: a new version of it is gone
    // through, an unchanged one is not. Returns at once.
    void preloadInBackground(URLSource shown);

    // The icon for a bookmark's URL, from memory only; nothing (the row shows
    // its placeholder) when it is not decoded. A host that the file holds is
    // then decoded in the background; one it lacks is not looked for again
    // until the file changes.
    ImageHandle image(std::string_view url);

    // Called on the main queue after icons came or went.
    void setArrivalHandler(std::function<void()> handler);

    // Ends the background work for good: waits for the piece of work under
    // way (a piece of the file or one icon), after which nothing is read,
    // decoded or posted any more. For the owner going away, which may be
    // before the process's queues and the image library are gone.
    void stop();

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
    FaviconStore(const AppGroupManager& appGroup, std::shared_ptr<const ImageDecoder> decoder,
                 Options options);

    struct Entry {
        std::string key;
        ImageHandle image;
    };
    // Where a host's data URL is in the version gone through: its bytes in
    // the file, or (when the file wrote it with escapes) a copy of the text.
    struct Place {
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
        std::int32_t copy = -1;
    };
    // What going through one version of the file found.
    struct Version;

    // Queues the background work unless it is queued. Needs lock_.
    void scheduleLocked();
    // The background work: a new version when there is one, the icons asked
    // for, then a batch of the shown hosts.
    void work();
    // Reads `file` (none: no file) through from where it stands.
    Version goThrough(ReadableFile* file) const;
    std::vector<std::string> shownKeys(const URLSource& source) const;
    // Decodes the icons of `keys` that are not decoded (with `whileRoom`,
    // only while the decoded icons leave room); whether any came.
    bool decode(const std::vector<std::string>& keys, bool whileRoom);
    ImageHandle decodeFromFile(const std::string& key);
    // Keeps the icon, and lets the least recently used go beyond the limit.
    void insertLocked(std::string key, ImageHandle image);
    void notifyArrival();

    const AppGroupManager& appGroup_;
    std::shared_ptr<const ImageDecoder> decoder_;
    MainQueue& background_;
    MainQueue* main_;
    const int iconPixels_;
    const std::size_t byteLimit_;
    Logger logger_{"FaviconStore"};

    mutable std::mutex lock_;
    // Work runs until stopped; stop() waits for `working_` to end.
    std::atomic<bool> stopped_{false};
    bool working_ = false;
    std::condition_variable idle_;
    // Guarded by lock_. The decoded icons, the most recently used first.
    std::list<Entry> recent_;
    std::unordered_map<std::string, std::list<Entry>::iterator> decoded_;
    std::size_t decodedBytes_ = 0;
    // Whether a version was gone through yet, and which; where its hosts'
    // icons lie (a host outside it is a miss with no work); the hosts it gave
    // no icon for.
    bool looked_ = false;
    std::optional<FileSignature> signature_;
    std::unordered_map<std::string, Place> places_;
    std::unordered_set<std::string> unavailable_;
    // Hosts asked for since the work last began, shown URLs that no work took
    // yet, and whether work is queued.
    std::unordered_set<std::string> asked_;
    URLSource shown_;
    bool queued_ = false;
    std::function<void()> arrival_;

    // Only the background work uses these (places_ it also writes, under
    // lock_): the version's open file and its escaped texts, the hosts shown,
    // those of them already planned for this version, and those still to decode.
    std::optional<ReadableFile> file_;
    std::vector<std::string> copies_;
    std::vector<std::string> shownKeys_;
    std::unordered_set<std::string> planned_;
    std::deque<std::string> preload_;
};

}  // namespace quorvane
