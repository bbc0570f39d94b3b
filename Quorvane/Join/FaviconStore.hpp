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
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "Join/ImageDecoder.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/FileSignature.hpp"
#include "Platform/HeldBytes.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

// Site icons for the popover's bookmark rows, from the data URLs that the
// extension's scripts keep by origin in "storage_pagecellar_favicons.json".
//
// The file may hold thousands of large icons, or a million tiny entries, most
// of them of sites no bookmark points to. So only the hosts of the bookmarks
// shown are decoded, each at the size a row draws it, and the decoded icons
// are bounded in total (the least recently drawn go first). The file is large
// too: it is gone through once per version of it (told by its signature), on
// the background queue, in pieces, noting where the icons of the hosts shown
// lie and of no others, so that what is kept grows with the bookmarks and not
// with the file. Hosts that come to be shown later (a bookmark added) are
// looked for by going through the same version again. An icon is then read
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
        // The most read of the file at a time, when less than a streamed
        // read's piece: tests end the pieces elsewhere.
        std::size_t readPiece = std::size_t(-1);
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
    // Adds what the store keeps: the decoded icons and where the icons of the
    // hosts looked for lie. For the memory report.
    void countKeptBytes(HeldBytes& into) const;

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
    // Where a host's data URL lies in the version gone through: its bytes in
    // the file, or (when the file wrote it with escapes) a copy of the text.
    // Empty for a host that the version gives no icon.
    struct Place {
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
        std::string copy;
        bool empty() const { return length == 0 && copy.empty(); }
    };
    using HostSet = boost::unordered_flat_set<std::string>;
    // The hosts a version was looked at for, and where their icons lie.
    using Index = boost::unordered_flat_map<std::string, Place>;

    // Queues the background work unless it is queued. Needs lock_.
    void scheduleLocked();
    // The background work: the version of the file looked at for the hosts
    // shown and asked for, the icons asked for decoded, then a batch of the
    // shown hosts.
    void work();
    // Looks at the file as it is now for `wanted`, in place of the version
    // before; whether icons of that one went.
    bool lookAtNewVersion(const std::optional<FileSignature>& signature, const HostSet& wanted);
    // Looks at the version gone through for those of `wanted` it was not
    // looked at for yet; the hosts of `shown` among them, in its order.
    std::vector<std::string> lookFor(HostSet wanted, const std::vector<std::string>* shown);
    // Goes through `file` from its start: where the icon of each host of
    // `wanted` lies, empty for those it lacks; nothing when the file could not
    // be read through or is no JSON object.
    std::optional<Index> goThrough(const ReadableFile& file, const HostSet& wanted) const;
    // What a version that cannot be read gives `hosts`: no icons.
    static Index withoutIcons(const HostSet& hosts);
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
    const std::size_t readPiece_;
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
    // Whether a version was gone through yet, and which; the hosts it was
    // looked at for (those shown, and those asked for), with where their
    // icons lie: a host in it without an icon is a miss with no work. A host
    // whose icon does not decode is left without one.
    bool looked_ = false;
    std::optional<FileSignature> signature_;
    Index index_;
    // Hosts asked for since the work last began, shown URLs that no work took
    // yet, and whether work is queued.
    HostSet asked_;
    URLSource shown_;
    bool queued_ = false;
    std::function<void()> arrival_;

    // Only the background work uses these (index_ it also writes, under
    // lock_): the version's open file and the shown hosts still to decode.
    std::optional<ReadableFile> file_;
    std::deque<std::string> preload_;
};

}  // namespace quorvane
