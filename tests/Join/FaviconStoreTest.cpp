#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Join/FaviconStore.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/HeldBytes.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Storage/AppGroupReadStats.hpp"
#include "Support/CutStrings.hpp"
#include "Support/TempDir.hpp"

namespace quorvane {
namespace {

using quorvane::testing::TempDir;

constexpr const char* kMalformed = "Malformed base64 favicon data URL";

TEST(FaviconStore, KeyIsSchemeAndHostAsWritten) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://www.Example.com:8443/path/page?q=1#top", "https://www.Example.com"},
        {"HTTP://example.com", "HTTP://example.com"},
        {"https://user:secret@example.com/", "https://example.com"},
        {"http://[::1]:8080/x", "http://[::1]"},
        {"https://bücher.de/", "https://bücher.de"},
        {"mailto:someone@example.com", std::nullopt},
        {"example.com/path", std::nullopt},
        {"file:///tmp/page.html", std::nullopt},
        {"https://exa mple.com/", std::nullopt},
        {"https://example.com:80a/", std::nullopt},
        {"1http://example.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, key] : cases) {
        EXPECT_EQ(FaviconStore::faviconKey(url), key) << url;
    }
}

TEST(FaviconStore, Base64IsStrict) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"", ""},
        {"QUJ", std::nullopt},
        {"QU=D", std::nullopt},
        {"QUJD\n", std::nullopt},
        {"QU\nJD", std::nullopt},
        {"QU JD", std::nullopt},
        {"Q===", std::nullopt},
        {"QQ==QUJD", std::nullopt},
        {"QUJD-_==", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(FaviconStore::decodeBase64(text), bytes) << text;
    }
}

// The bytes of a PNG whose header says `width` by `height`: all that the
// header decoder reads (it decodes no pixels).
std::string pngHeader(int width, int height) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    auto big32 = [&bytes](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes += static_cast<char>((value >> shift) & 0xFF);
        }
    };
    big32(13);
    bytes += "IHDR";
    big32(static_cast<std::uint32_t>(width));
    big32(static_cast<std::uint32_t>(height));
    bytes += std::string("\x08\x06\x00\x00\x00", 5);
    big32(0);  // the checksum, which the header decoder does not check
    return bytes;
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        if (i + 2 < bytes.size()) {
            group |= static_cast<unsigned char>(bytes[i + 2]);
        }
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    }
    return text;
}

std::string dataURL(int width, int height) {
    return "data:image/png;base64," + base64(pngHeader(width, height));
}

json::value entry(int width, int height = 0) {
    return json::object{{"default", dataURL(width, height > 0 ? height : width)}};
}

TEST(PngHeaderImageDecoder, ReadsTheSizeFromTheHeaderAndFitsItWithinTheEdge) {
    std::string onePixel = *FaviconStore::decodeBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==");
    PngHeaderImageDecoder decoder;
    ImageHandle image = decoder.decode(onePixel, 64);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 1);
    EXPECT_EQ(image->height(), 1);
    EXPECT_FALSE(decoder.decode(onePixel.substr(0, 20), 64));
    EXPECT_FALSE(decoder.decode("GIF89a" + onePixel, 64));

    struct Case {
        int width, height, edge, fittedWidth, fittedHeight;
    };
    for (const Case& c : {Case{1024, 1024, 64, 64, 64}, Case{1024, 512, 64, 64, 32}, Case{3, 1024, 64, 1, 64},
                          Case{16, 16, 64, 16, 16}, Case{64, 65, 64, 63, 64}}) {
        ImageHandle fitted = decoder.decode(pngHeader(c.width, c.height), c.edge);
        ASSERT_TRUE(fitted);
        EXPECT_EQ(fitted->width(), c.fittedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(fitted->height(), c.fittedHeight) << c.width << "x" << c.height;
        EXPECT_EQ(fitted->byteCount(), std::size_t(c.fittedWidth) * std::size_t(c.fittedHeight) * 4);
    }
}

// Decodes like the header decoder and notes the size of every image it was
// given, and on which thread.
class RecordingDecoder final : public ImageDecoder {
  public:
    ImageHandle decode(std::string_view bytes, int maxEdge) const override {
        ImageHandle image = PngHeaderImageDecoder().decode(bytes, maxEdge);
        std::lock_guard guard(mutex_);
        if (bytes.size() >= 24) {
            givenWidths_.push_back((static_cast<unsigned char>(bytes[18]) << 8) |
                                   static_cast<unsigned char>(bytes[19]));
        }
        ++decodes_;
        return image;
    }
    std::size_t decodes() const {
        std::lock_guard guard(mutex_);
        return decodes_;
    }
    std::vector<int> givenWidths() const {
        std::lock_guard guard(mutex_);
        return givenWidths_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::size_t decodes_ = 0;
    mutable std::vector<int> givenWidths_;
};

class FaviconStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::copy_file(
            quorvane::testing::fixturesDirectory() / "favicons" / FaviconStore::kFaviconFileName,
            container / FaviconStore::kFaviconFileName);
    }

    std::shared_ptr<FaviconStore> make(std::size_t byteLimit = FaviconStore::kDefaultByteLimit) {
        FaviconStore::Options options;
        options.background = &background;
        options.main = &main;
        options.byteLimit = byteLimit;
        auto made = FaviconStore::create(appGroup, decoder, options);
        made->setArrivalHandler([this] { ++arrivals; });
        return made;
    }

    // Replaces the file as the extension does, by rename.
    void writeFile(const json::object& file) {
        ASSERT_TRUE(writeFileAtomically(container / FaviconStore::kFaviconFileName, serializeJson(file)));
    }

    // A file of `count` hosts "https://site<n>.example", each with an icon
    // `width` wide (100 + n when 0); the URLs of pages on them.
    std::vector<std::string> writeSites(std::size_t count, int width = 0) {
        json::object file;
        std::vector<std::string> pages;
        for (std::size_t n = 0; n < count; ++n) {
            const std::string host = "https://site" + std::to_string(n) + ".example";
            file[host] = entry(width > 0 ? width : 100 + static_cast<int>(n));
            pages.push_back(host + "/");
        }
        writeFile(file);
        return pages;
    }

    static FaviconStore::URLSource urls(std::vector<std::string> list) {
        return [list = std::move(list)](const auto& visit) {
            for (const std::string& url : list) {
                visit(url);
            }
        };
    }

    // Runs what the store queued in the background; the number of file reads it made.
    std::int64_t runBackground() {
        const auto before = reads();
        background.runPending();
        return reads() - before;
    }

    static std::int64_t reads() { return AppGroupReadStats::snapshot().readCount; }

    TempDir container;
    AppGroupManager appGroup{container.path()};
    std::shared_ptr<RecordingDecoder> decoder = std::make_shared<RecordingDecoder>();
    ManualMainQueue background;
    ManualMainQueue main;
    int arrivals = 0;
    std::shared_ptr<FaviconStore> store = make();
};

TEST_F(FaviconStoreTest, AMissAnswersAtOnceAndOneBackgroundReadServesEveryMiss) {
    const auto before = reads();
    for (const char* url : {"https://example.com/a?b", "https://www.Example.org/", "https://absent.example/",
                            "https://example.com/other"}) {
        EXPECT_FALSE(store->image(url)) << url;
    }
    // Nothing was read or decoded on the calling thread; one look is queued.
    EXPECT_EQ(reads(), before);
    EXPECT_EQ(decoder->decodes(), 0u);
    EXPECT_EQ(background.pendingCount(), 1u);

    EXPECT_EQ(runBackground(), 1);
    EXPECT_EQ(arrivals, 0);
    main.runPending();
    EXPECT_EQ(arrivals, 1);
    for (const char* url : {"https://example.com/a?b", "https://www.Example.org/"}) {
        ImageHandle image = store->image(url);
        ASSERT_TRUE(image) << url;
        EXPECT_EQ(image->width(), 1);
    }
    EXPECT_EQ(decoder->decodes(), 2u);

    // A host the file lacks stays a miss, and is not looked for again.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(store->image("https://absent.example/"));
    }
    EXPECT_EQ(background.pendingCount(), 0u);
    // One that the version was not looked at for is, once, in the version read.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(store->image("https://another-absent.example/"));
    }
    EXPECT_EQ(runBackground(), 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(store->image("https://another-absent.example/"));
    }
    EXPECT_EQ(background.pendingCount(), 0u);
    EXPECT_EQ(reads(), before + 1);
}

TEST_F(FaviconStoreTest, OnlyTheShownHostsAreDecodedAndTheRestWhenAskedFor) {
    json::object file;
    file["https://shown.example"] = entry(100);
    file["https://later.example"] = entry(200);
    for (int i = 0; i < 50; ++i) {
        file["https://unused" + std::to_string(i) + ".example"] = entry(300 + i);
    }
    writeFile(file);
    store->preloadInBackground(
        urls({"https://shown.example/page", "mailto:x@example.com", "https://nowhere.example/"}));
    EXPECT_EQ(runBackground(), 1);
    EXPECT_EQ(decoder->givenWidths(), std::vector<int>{100});
    ImageHandle shown = store->image("https://shown.example/");
    ASSERT_TRUE(shown);
    EXPECT_EQ(store->decodedBytes(), shown->byteCount());

    // A host the file holds that was not shown is decoded when asked for,
    // from the version already gone through.
    EXPECT_FALSE(store->image("https://later.example/"));
    EXPECT_EQ(runBackground(), 0);
    EXPECT_TRUE(store->image("https://later.example/"));
    EXPECT_EQ(decoder->givenWidths(), (std::vector<int>{100, 200}));
}

TEST_F(FaviconStoreTest, OnlyTheShownHostsAreIndexedWhateverTheFileHolds) {
    // Two shown hosts, one written with escapes (kept as a copy), beside
    // thousands of entries of hosts no bookmark points to, half of them escaped.
    const std::string escaped = "data:image\\/png;base64," + base64(pngHeader(40, 40));
    auto shownEntries = [&] {
        return "\"https://shown.example\": {\"default\": \"" + dataURL(30, 30) +
               "\"}, \"https://escaped.example\": {\"default\": \"" + escaped + "\"}";
    };
    std::string crowded = "{" + shownEntries();
    for (int n = 0; n < 4000; ++n) {
        crowded += ", \"https://other" + std::to_string(n) + ".example\": {\"default\": \"" +
                   (n % 2 == 0 ? dataURL(50, 50) : escaped) + "\"}";
    }
    crowded += "}";
    const std::vector<std::string> shown = {"https://shown.example/a", "https://escaped.example/b"};
    auto kept = [&](const std::string& text) {
        EXPECT_TRUE(writeFileAtomically(container / FaviconStore::kFaviconFileName, text));
        store = make();
        store->preloadInBackground(urls(shown));
        runBackground();
        EXPECT_EQ(store->image(shown[0])->width(), 30);
        EXPECT_EQ(store->image(shown[1])->width(), 40);
        HeldBytes tally;
        store->countKeptBytes(tally);
        return tally.total();
    };
    const std::size_t alone = kept("{" + shownEntries() + "}");
    EXPECT_EQ(kept(crowded), alone);
    EXPECT_EQ(decoder->decodes(), 4u);
}

TEST_F(FaviconStoreTest, AHostShownLaterIsLookedForInTheVersionRead) {
    const std::vector<std::string> pages = writeSites(3);
    store->preloadInBackground(urls({pages[0]}));
    EXPECT_EQ(runBackground(), 1);
    EXPECT_TRUE(store->image(pages[0]));

    // A bookmark of a new host appears: its icon is found in the version
    // already read, without reading the file anew.
    store->preloadInBackground(urls({pages[0], pages[1]}));
    EXPECT_EQ(runBackground(), 0);
    main.runPending();
    EXPECT_EQ(arrivals, 2);
    EXPECT_TRUE(store->image(pages[1]));
    EXPECT_EQ(decoder->givenWidths(), (std::vector<int>{100, 101}));
    // Unchanged bookmarks, and hosts looked for already, are not looked for again.
    store->preloadInBackground(urls({pages[0], pages[1], "https://absent.example/"}));
    runBackground();
    EXPECT_FALSE(store->image("https://absent.example/"));
    EXPECT_EQ(background.pendingCount(), 0u);

    // The index holds what it would have held with those bookmarks from the start.
    HeldBytes grown;
    store->countKeptBytes(grown);
    auto fresh = make();
    fresh->preloadInBackground(urls({pages[0], pages[1], "https://absent.example/"}));
    runBackground();
    HeldBytes direct;
    fresh->countKeptBytes(direct);
    EXPECT_EQ(grown.total(), direct.total());

    // The bookmark goes: its host is no longer kept in the index; when it
    // comes back its icon is found again.
    store->preloadInBackground(urls({pages[0]}));
    runBackground();
    HeldBytes shrunk;
    store->countKeptBytes(shrunk);
    EXPECT_LT(shrunk.total(), grown.total());
    store->preloadInBackground(urls({pages[0], pages[2]}));
    runBackground();
    EXPECT_TRUE(store->image(pages[2]));
    EXPECT_EQ(decoder->givenWidths().back(), 102);
}

TEST_F(FaviconStoreTest, WhatARowAsksForComesBeforeThePreloadInBatches) {
    const std::vector<std::string> shown = writeSites(40);
    store->preloadInBackground(urls(shown));
    EXPECT_FALSE(store->image("https://site39.example/"));
    // Three tasks of at most 16 icons, so that a row's icon never waits for all of them.
    EXPECT_EQ(background.runPending(), 3u);
    const std::vector<int> widths = decoder->givenWidths();
    ASSERT_EQ(widths.size(), 40u);
    EXPECT_EQ(widths.front(), 139);
    main.runPending();
    EXPECT_EQ(arrivals, 3);
}

// Runs one queued task at a time, for what happens between two of them.
class StepQueue final : public MainQueue {
  public:
    void post(Task task) override { tasks_.push_back(std::move(task)); }
    void postAfter(std::chrono::nanoseconds, Task task) override { post(std::move(task)); }
    bool isMainThread() const override { return false; }
    bool runOne() {
        if (tasks_.empty()) {
            return false;
        }
        Task task = std::move(tasks_.front());
        tasks_.erase(tasks_.begin());
        task();
        return true;
    }

  private:
    std::vector<Task> tasks_;
};

TEST_F(FaviconStoreTest, BetweenBatchesARowsIconComesFirstAndHostsNoLongerShownAreDropped) {
    const std::vector<std::string> shown = writeSites(40);
    StepQueue steps;
    FaviconStore::Options options;
    options.background = &steps;
    store = FaviconStore::create(appGroup, decoder, options);
    store->preloadInBackground(urls(shown));
    ASSERT_TRUE(steps.runOne());
    EXPECT_EQ(decoder->decodes(), FaviconStore::kPreloadBatch);

    EXPECT_FALSE(store->image("https://site30.example/"));
    // The bookmarks changed: of the hosts not decoded yet only two are still shown.
    store->preloadInBackground(urls({"https://site0.example/", "https://site38.example/",
                                     "https://site39.example/", "https://new.example/"}));
    while (steps.runOne()) {
    }
    const std::vector<int> widths = decoder->givenWidths();
    ASSERT_EQ(widths.size(), FaviconStore::kPreloadBatch + 3);
    EXPECT_EQ(widths[FaviconStore::kPreloadBatch], 130);
    EXPECT_EQ(std::vector<int>(widths.end() - 2, widths.end()), (std::vector<int>{138, 139}));
}

TEST_F(FaviconStoreTest, StoppedItDecodesAndTellsNothingMore) {
    const std::vector<std::string> shown = writeSites(40);
    StepQueue steps;
    FaviconStore::Options options;
    options.background = &steps;
    options.main = &main;
    store = FaviconStore::create(appGroup, decoder, options);
    store->preloadInBackground(urls(shown));
    ASSERT_TRUE(steps.runOne());
    EXPECT_EQ(main.pendingCount(), 1u);

    store->stop();
    EXPECT_FALSE(store->image("https://site39.example/"));
    store->preloadInBackground(urls(shown));
    while (steps.runOne()) {
    }
    EXPECT_EQ(decoder->decodes(), FaviconStore::kPreloadBatch);
    EXPECT_EQ(main.pendingCount(), 1u);
}

TEST_F(FaviconStoreTest, TheFileIsReadAgainOnlyWhenItChanges) {
    const std::vector<std::string> shown = {"https://example.com/", "https://new.example/"};
    store->preloadInBackground(urls(shown));
    EXPECT_EQ(runBackground(), 1);
    main.runPending();
    EXPECT_FALSE(store->image("https://new.example/"));
    EXPECT_EQ(background.pendingCount(), 0u);

    // Each refresh shows the hosts again: an unchanged file is not read.
    for (int i = 0; i < 3; ++i) {
        store->preloadInBackground(urls(shown));
        EXPECT_EQ(runBackground(), 0);
    }
    EXPECT_EQ(arrivals, 1);

    json::object file;
    file["https://example.com"] = entry(32);
    file["https://new.example"] = entry(1024);
    writeFile(file);
    EXPECT_FALSE(store->image("https://new.example/"));
    store->preloadInBackground(urls(shown));
    EXPECT_EQ(runBackground(), 1);
    main.runPending();
    EXPECT_EQ(arrivals, 2);
    ImageHandle arrived = store->image("https://new.example/");
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->width(), FaviconStore::kDefaultIconPixels);
    // The icon of the earlier version is replaced.
    EXPECT_EQ(store->image("https://example.com/")->width(), 32);

    // Gone: no icons, and the rows are told.
    std::filesystem::remove(container / FaviconStore::kFaviconFileName);
    store->preloadInBackground(urls(shown));
    EXPECT_EQ(runBackground(), 0);
    main.runPending();
    EXPECT_EQ(arrivals, 3);
    EXPECT_FALSE(store->image("https://example.com/"));
    EXPECT_EQ(store->decodedBytes(), 0u);
}

TEST_F(FaviconStoreTest, LargeIconsAreKeptSmallAndTheirTotalBounded) {
    const std::size_t perIcon = 64 * 64 * 4;
    const std::size_t fitting = FaviconStore::kDefaultByteLimit / perIcon;
    const std::vector<std::string> shown = writeSites(fitting + 50, 1024);
    store->preloadInBackground(urls(shown));
    EXPECT_EQ(runBackground(), 1);
    EXPECT_EQ(store->decodedBytes(), fitting * perIcon);
    EXPECT_LE(store->decodedBytes(), FaviconStore::kDefaultByteLimit);
    // What did not fit was not decoded at all.
    EXPECT_EQ(decoder->decodes(), fitting);

    std::size_t kept = 0;
    std::vector<std::string> missing;
    for (const std::string& url : shown) {
        if (ImageHandle image = store->image(url)) {
            EXPECT_EQ(image->width(), 64);
            EXPECT_EQ(image->height(), 64);
            ++kept;
        } else {
            missing.push_back(url);
        }
    }
    EXPECT_EQ(kept, fitting);
    ASSERT_EQ(missing.size(), 50u);
    // Asked for, they come without another read and push out as many of the others.
    EXPECT_EQ(runBackground(), 0);
    for (const std::string& url : missing) {
        EXPECT_TRUE(store->image(url)) << url;
    }
    EXPECT_EQ(store->decodedBytes(), fitting * perIcon);
}

TEST_F(FaviconStoreTest, TheLeastRecentlyUsedIconGoesFirst) {
    json::object file;
    for (const char* host : {"a", "b", "c", "d"}) {
        file[std::string("https://") + host + ".example"] = entry(1024);
    }
    writeFile(file);
    const std::size_t perIcon = 64 * 64 * 4;
    store = make(3 * perIcon);
    std::int64_t fileReads = 0;
    auto fetch = [&](const char* host) {
        const std::string url = std::string("https://") + host + ".example/";
        EXPECT_FALSE(store->image(url));
        fileReads += runBackground();
        EXPECT_TRUE(store->image(url)) << host;
    };
    fetch("a");
    fetch("b");
    fetch("c");
    // Drawn again, "a" is more recent than "b" and "c".
    EXPECT_TRUE(store->image("https://a.example/"));
    fetch("d");
    EXPECT_EQ(store->decodedBytes(), 3 * perIcon);
    // "b" went; it is still in the file, and asking brings it back in place of "c".
    fetch("b");
    EXPECT_EQ(store->decodedBytes(), 3 * perIcon);
    EXPECT_FALSE(store->image("https://c.example/"));
    for (const char* url : {"https://a.example/", "https://b.example/", "https://d.example/"}) {
        EXPECT_TRUE(store->image(url)) << url;
    }
    EXPECT_EQ(fileReads, 1);
}

TEST_F(FaviconStoreTest, EntriesThatGiveNoImage) {
    LogCapture capture;
    const char* urls[] = {"https://broken.example", "https://nocomma.example", "https://notanimage.example",
                          "https://nodefault.example", "https://notanobject.example"};
    for (const char* url : urls) {
        EXPECT_FALSE(store->image(url)) << url;
    }
    EXPECT_EQ(runBackground(), 1);
    for (const char* url : urls) {
        EXPECT_FALSE(store->image(url)) << url;
    }
    EXPECT_EQ(background.pendingCount(), 0u);
    EXPECT_EQ(capture.count(kMalformed), 1u);
    EXPECT_EQ(store->decodedBytes(), 0u);
}

// The file is gone through without a document of it; what it gives must be
// what a document of it would.
TEST_F(FaviconStoreTest, ReadsTheFileAsADocumentWould) {
    const std::string icon = dataURL(20, 20);
    // "\u0069" is the "i" that every PNG's base64 begins with.
    const std::string escaped = "data:image\\/png;base64,\\u0069" + base64(pngHeader(30, 30)).substr(1);
    const std::pair<std::string, int> cases[] = {
        {R"({"https://h.example": {"default": ")" + icon + R"("}})", 20},
        // The last of repeated keys counts, at both levels.
        {R"({"https://h.example": {"default": ")" + icon + R"("}, "https://h.example": 5})", 0},
        {R"({"https://h.example": 5, "https://h.example": {"default": ")" + icon + R"("}})", 20},
        {R"({"https://h.example": {"default": ")" + icon + R"(", "default": null}})", 0},
        {R"({"https://h.example": {"default": null, "default": ")" + icon + R"("}})", 20},
        // Nested values are not the entry's.
        {R"({"https://h.example": {"other": {"default": ")" + icon + R"("}}})", 0},
        {R"({"https://h.example": [{"default": ")" + icon + R"("}]})", 0},
        {R"({"https://h.example": {"default": [")" + icon + R"("]}})", 0},
        // Escapes in the texts are decoded, in keys too.
        {R"({"https:\/\/h.example": {"def\u0061ult": ")" + escaped + R"("}})", 30},
        // Space after the object is no harm.
        {R"({"https://h.example": {"default": ")" + icon + "\"}}\n\t ", 20},
        // No object, or no JSON: nothing.
        {R"([{"https://h.example": {"default": ")" + icon + R"("}}])", 0},
        {R"({"https://h.example": {"default": ")" + icon + R"("}} x)", 0},
        {R"({"https://h.example": {"default": ")" + icon + R"("})", 0},
        {"", 0},
    };
    std::vector<std::pair<std::string, int>> all(std::begin(cases), std::end(cases));
    // The file is read in pieces of 64 KiB: a data URL, plain or with
    // escapes, that straddles two pieces, or begins or ends at the edge.
    for (int shift = -3; shift <= 3; ++shift) {
        std::string padding(std::size_t(65536 - 40 + shift), 'p');
        all.emplace_back(R"({"https://pad.example": ")" + padding +
                             R"(", "https://h.example": {"default": ")" + icon + R"("}})",
                         20);
        all.emplace_back(R"({"https://pad.example": ")" + padding +
                             R"(", "https://h.example": {"default": ")" + escaped + R"("}})",
                         30);
    }
    for (const auto& [text, width] : all) {
        ASSERT_TRUE(writeFileAtomically(container / FaviconStore::kFaviconFileName, text));
        store = make();
        EXPECT_FALSE(store->image("https://h.example/"));
        runBackground();
        ImageHandle image = store->image("https://h.example/");
        EXPECT_EQ(image ? image->width() : 0, width) << text;
    }
}

// What a document of the file gives a page's host: the width of its icon, or 0.
int documentIconWidth(std::string_view file, std::string_view page) {
    const auto document = parseJson(file);
    const json::value* entry = document->as_object().if_contains(*FaviconStore::faviconKey(page));
    const json::object* icon = entry != nullptr ? entry->if_object() : nullptr;
    const auto dataURL = icon != nullptr ? jsonString(*icon, "default") : std::nullopt;
    const auto bytes =
        dataURL ? FaviconStore::decodeBase64(dataURL->substr(dataURL->find(',') + 1)) : std::nullopt;
    const ImageHandle image =
        bytes ? PngHeaderImageDecoder().decode(*bytes, FaviconStore::kDefaultIconPixels) : nullptr;
    return image ? image->width() : 0;
}

// The file is read in pieces, of the size that ships and of a smaller one: a
// data URL or a host of more than 4 KiB, cut inside its first characters
// where the first piece ends, gives the icon a document of the file gives.
TEST_F(FaviconStoreTest, LongTextsCutBetweenPiecesReadAsADocumentWould) {
    const std::string payload = ";base64," + base64(pngHeader(20, 20));
    std::size_t hosts = 0;
    for (const std::size_t pieceSize : testing::kPieceSizesOverTheParserBuffer) {
        FaviconStore::Options options;
        options.background = &background;
        if (pieceSize != kJsonPieceSize) {
            options.readPiece = pieceSize;
        }
        for (const testing::CutString& cut : testing::cutStrings()) {
            SCOPED_TRACE(cut.name + " in pieces of " + std::to_string(pieceSize));
            // A file and the page whose icon is asked for.
            std::vector<std::pair<std::string, std::string>> files;
            const testing::CutString inDataURL{cut.name, "data:" + cut.body + payload, cut.cut + 5};
            files.emplace_back(
                testing::placeCutString(R"({"https://a.example": 1, "https://h.example": {"default":)", 0,
                                        pieceSize, inDataURL, "}}"),
                "https://h.example/");
            // As the host, where the text may be one.
            const std::string host = parseJson("\"" + cut.body + "\"")->as_string().c_str();
            if (FaviconStore::faviconKey("https://" + host + "/") == "https://" + host) {
                const testing::CutString inKey{cut.name, "https://" + cut.body, cut.cut + 8};
                files.emplace_back(
                    testing::placeCutString(R"({"https://a.example": 1,)", 0, pieceSize, inKey,
                                            R"(: {"default": "data:image/png)" + payload + "\"}}"),
                    "https://" + host + "/");
                ++hosts;
            }
            for (const auto& [file, page] : files) {
                container.write(FaviconStore::kFaviconFileName, file);
                store = FaviconStore::create(appGroup, decoder, options);
                EXPECT_FALSE(store->image(page));
                runBackground();
                ImageHandle image = store->image(page);
                EXPECT_EQ(documentIconWidth(file, page), 20);
                EXPECT_EQ(image ? image->width() : 0, documentIconWidth(file, page));
            }
        }
    }
    EXPECT_GT(hosts, 0u);
}

TEST_F(FaviconStoreTest, UrlsWithoutAKeyTouchNothing) {
    EXPECT_FALSE(store->image("mailto:someone@example.com"));
    EXPECT_FALSE(store->image("not a url"));
    EXPECT_EQ(background.pendingCount(), 0u);
    EXPECT_EQ(decoder->decodes(), 0u);
}

TEST_F(FaviconStoreTest, ReleasedOwnerMakesTheBackgroundWorkDoNothing) {
    store->preloadInBackground(urls({"https://example.com/"}));
    store.reset();
    EXPECT_EQ(runBackground(), 0);
    EXPECT_EQ(main.pendingCount(), 0u);
}

TEST(FaviconStoreWithoutContainer, GivesNoImages) {
    AppGroupManager noContainer{std::nullopt};
    ManualMainQueue background;
    FaviconStore::Options options;
    options.background = &background;
    auto store = FaviconStore::create(noContainer, std::make_shared<PngHeaderImageDecoder>(), options);
    store->preloadInBackground([](const auto& visit) { visit("https://example.com/"); });
    background.runPending();
    EXPECT_FALSE(store->image("https://example.com/"));
    EXPECT_EQ(background.pendingCount(), 0u);
}

}  // namespace
}  // namespace quorvane
