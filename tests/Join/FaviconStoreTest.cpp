#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Join/FaviconStore.hpp"
#include "Platform/Log.hpp"
#include "Platform/MainQueue.hpp"
#include "Storage/AppGroupReadStats.hpp"
#include "Storage/MainThreadActivity.hpp"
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

TEST(PngHeaderImageDecoder, ReadsTheSizeFromTheHeaderOnly) {
    std::string onePixel = *FaviconStore::decodeBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==");
    PngHeaderImageDecoder decoder;
    ImageHandle image = decoder.decode(onePixel);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 1);
    EXPECT_EQ(image->height(), 1);
    EXPECT_FALSE(decoder.decode(onePixel.substr(0, 20)));
    EXPECT_FALSE(decoder.decode("GIF89a" + onePixel));
}

// Decodes like the header decoder and notes what the main thread was doing.
class RecordingDecoder final : public ImageDecoder {
  public:
    ImageHandle decode(std::string_view bytes) const override {
        std::lock_guard guard(mutex_);
        activities_.push_back(MainThreadActivity::describe());
        return PngHeaderImageDecoder().decode(bytes);
    }
    std::vector<std::string> activities() const {
        std::lock_guard guard(mutex_);
        return activities_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> activities_;
};

class FaviconStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MainThreadActivity::reset();
        std::filesystem::copy_file(
            quorvane::testing::fixturesDirectory() / "favicons" / FaviconStore::kFaviconFileName,
            container / FaviconStore::kFaviconFileName);
    }

    std::int64_t reads() const { return AppGroupReadStats::snapshot().readCount; }

    TempDir container;
    AppGroupManager appGroup{container.path()};
    std::shared_ptr<RecordingDecoder> decoder = std::make_shared<RecordingDecoder>();
    ManualMainQueue background;
    std::shared_ptr<FaviconStore> store = FaviconStore::create(appGroup, decoder, &background);
};

TEST_F(FaviconStoreTest, PreloadDecodesEveryIconAndHitsReadNoFile) {
    store->preloadInBackground();
    EXPECT_EQ(background.runPending(), 1u);
    auto before = reads();
    std::size_t decodes = decoder->activities().size();
    for (const char* url : {"https://example.com/a?b", "https://www.Example.org/"}) {
        ImageHandle image = store->image(url);
        ASSERT_TRUE(image) << url;
        EXPECT_EQ(image->width(), 1);
    }
    EXPECT_EQ(reads(), before);
    EXPECT_EQ(decoder->activities().size(), decodes);
    // The preload ran off the main thread's labels.
    for (const std::string& activity : decoder->activities()) {
        EXPECT_EQ(activity, "(idle / unlabelled)");
    }
}

TEST_F(FaviconStoreTest, MissReadsTheFileUnderItsLabelOnceUntilCleared) {
    auto before = reads();
    ImageHandle image = store->image("https://example.com/page");
    ASSERT_TRUE(image);
    EXPECT_EQ(reads(), before + 1);
    ASSERT_EQ(decoder->activities().size(), 1u);
    EXPECT_EQ(decoder->activities()[0].rfind("faviconMiss(", 0), 0u) << decoder->activities()[0];
    EXPECT_EQ(MainThreadActivity::describe(), "(idle / unlabelled)");

    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(store->image("https://unknown.example/"));
    }
    EXPECT_EQ(reads(), before + 2);
    store->clearCache();
    EXPECT_FALSE(store->image("https://unknown.example/"));
    EXPECT_TRUE(store->image("https://example.com/"));
    EXPECT_EQ(reads(), before + 4);
}

TEST_F(FaviconStoreTest, EntriesThatGiveNoImage) {
    LogCapture capture;
    for (const char* url : {"https://broken.example", "https://nocomma.example", "https://notanimage.example",
                            "https://nodefault.example", "https://notanobject.example"}) {
        EXPECT_FALSE(store->image(url)) << url;
        EXPECT_FALSE(store->image(url)) << url;
    }
    EXPECT_EQ(capture.count(kMalformed), 1u);
    EXPECT_EQ(MainThreadActivity::describe(), "(idle / unlabelled)");

    store->preloadInBackground();
    background.runPending();
    EXPECT_EQ(capture.count(kMalformed), 2u);
}

TEST_F(FaviconStoreTest, UrlsWithoutAKeyTouchNothing) {
    auto before = reads();
    EXPECT_FALSE(store->image("mailto:someone@example.com"));
    EXPECT_FALSE(store->image("not a url"));
    EXPECT_EQ(reads(), before);
    EXPECT_TRUE(decoder->activities().empty());
}

TEST_F(FaviconStoreTest, ReleasedOwnerMakesThePreloadDoNothing) {
    auto before = reads();
    store->preloadInBackground();
    store.reset();
    EXPECT_EQ(background.runPending(), 1u);
    EXPECT_EQ(reads(), before);
}

TEST_F(FaviconStoreTest, PreloadOvertakenByAClearBringsNothing) {
    store->preloadInBackground();
    store->clearCache();
    background.runPending();
    auto before = reads();
    EXPECT_TRUE(store->image("https://example.com/"));
    EXPECT_EQ(reads(), before + 1);
}

TEST(FaviconStoreWithoutContainer, GivesNoImages) {
    AppGroupManager noContainer{std::nullopt};
    ManualMainQueue background;
    auto store = FaviconStore::create(noContainer, std::make_shared<PngHeaderImageDecoder>(), &background);
    store->preloadInBackground();
    background.runPending();
    EXPECT_FALSE(store->image("https://example.com/"));
    EXPECT_EQ(MainThreadActivity::describe(), "(idle / unlabelled)");
}

}  // namespace
}  // namespace quorvane
