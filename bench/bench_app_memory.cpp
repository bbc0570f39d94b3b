// What the application holds for the whole login, next to the user's browser.
//
// The real application runs over a generated bookmarks file of 10k and of 100k
// bookmarks, in a temporary container and home. Once it has published the
// cache and idled, its anonymous resident memory (RssAnon) is read and set,
// above that of the application over no bookmarks at all, against the file's
// size. Then come writes through the real extension (one run per "create", as
// a browser's one-shot message) and rewrites of the file by another process;
// idle again, the figure is read a second time.
//
// Each time, the application is also asked for its memory report (the
// developer's diagnostic that QUORVANE_MEMORY_REPORT turns on): what each part
// holds, printed beside the totals.
//
// Goals: at most the empty application's figure plus 5 times the file plus
// 8 MB, and at most 10% growth after the writes. The program exits non-zero
// when one is missed.
//
// With --favicons it measures the favicon store alone instead: 5,000
// bookmarks on 5,000 hosts, idle once without and once beside a favicon file
// with an icon of 1024x1024 for every host (about 28 MB); goal: at most 64 MB
// more. And beside a favicon file of a million tiny entries of hosts no
// bookmark points to, every other one written with an escape; goal: at most
// 8 MB more.
//
//   bench_app_memory [--sizes 10000,100000] [--favicons]

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include "App/Shell/MemoryReport.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Platform/InotifyNotificationCenter.hpp"
#include "Platform/Json.hpp"
#include "Platform/ProcessMemory.hpp"
#include "SafariPlist/PlistBridge.hpp"
#include "Sync/SafariWebExtensionHandler.hpp"
#include "bench/RunningApplication.hpp"
#include "bench/TinyFaviconFile.hpp"
#include "tools/BookmarkFileGenerator.hpp"
#include "tools/SpawnedProcess.hpp"

namespace {

using namespace std::chrono_literals;
using quorvane::tools::SpawnedProcess;

const std::filesystem::path kBuild = QUORVANE_BUILD_DIR;
constexpr double kGoalTimesFile = 5.0;
// Fixed costs beside the bookmarks (SQLite's page caches among them).
constexpr double kGoalFixedBytes = 8e6;
constexpr double kGoalGrowthPercent = 10.0;

double megabytes(double bytes) {
    return bytes / 1e6;
}

std::optional<std::filesystem::file_time_type> modified(const std::filesystem::path& path) {
    std::error_code error;
    auto time = std::filesystem::last_write_time(path, error);
    return error ? std::nullopt : std::optional(time);
}

// A bookmark of Safari's file.
quorvane::PlistValue leaf(const std::string& uuid, const std::string& title, const std::string& url) {
    quorvane::PlistDictionary item;
    item.set("WebBookmarkType", quorvane::PlistValue::fromString("WebBookmarkTypeLeaf"));
    item.set("WebBookmarkUUID", quorvane::PlistValue::fromString(uuid));
    quorvane::PlistDictionary uri;
    uri.set("title", quorvane::PlistValue::fromString(title));
    item.set("URIDictionary", quorvane::PlistValue(std::move(uri)));
    item.set("URLString", quorvane::PlistValue::fromString(url));
    return quorvane::PlistValue(std::move(item));
}

// One line of the application's memory report, by key, in bytes.
using MemoryParts = quorvane::json::object;

double part(const MemoryParts& parts, std::string_view key) {
    const auto* value = parts.if_contains(key);
    return value != nullptr && value->is_number() ? value->to_number<double>() : 0;
}

void printParts(const MemoryParts& parts) {
    auto mb = [&](std::string_view key) { return megabytes(part(parts, key)); };
    std::printf(
        "    parts (MB): sync engine %.1f; popover records %.1f, tables %.1f, search %.1f; join adapter "
        "%.1f; "
        "desktop indexer %.1f; SQLite %.1f (page caches %.1f); favicons %.1f\n"
        "    allocator (MB): in use %.1f (mapped alone %.1f), free in the arenas %.1f (at the top %.1f); "
        "RssAnon beyond what is in use %.1f\n",
        mb("syncEngine"), mb("popoverRecords"), mb("popoverTables"), mb("popoverSearch"), mb("joinAdapter"),
        mb("desktopIndexer"), mb("sqlite"), mb("sqlitePageCache"), mb("favicons"), mb("mallocInUse"),
        mb("mallocMapped"), mb("mallocFree"), mb("mallocReleasable"), mb("rssAnon") - mb("mallocInUse"));
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        if (condition()) {
            return true;
        }
    }
    return false;
}

// The application over a container, a home and a bookmarks file of its own.
class Run {
  public:
    // `bookmarks` 0: no bookmarks file at all. `prepare`, when given, writes
    // the bookmarks file and the container's files instead, and gives the
    // size of the first; `environment` is added to the application's.
    using Prepare =
        std::function<double(const std::filesystem::path& container, const std::filesystem::path& plist)>;
    explicit Run(std::size_t bookmarks, const Prepare& prepare = {},
                 const std::vector<std::string>& environment = {}) {
        std::string dir = (std::filesystem::temp_directory_path() / "quorvane-bench-memory-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root_ = dir;
        container_ = root_ / "container";
        plist_ = root_ / "home/Library/Safari/Bookmarks.plist";
        std::filesystem::create_directories(container_);
        std::filesystem::create_directories(plist_.parent_path());
        if (prepare) {
            fileSize_ = prepare(container_, plist_);
        } else if (bookmarks > 0) {
            const std::string bytes = quorvane::BinaryPropertyList::write(
                quorvane::tools::BookmarkFileGenerator(bookmarks, 7).generate());
            quorvane::writeFileAtomically(plist_, bytes);
            fileSize_ = static_cast<double>(bytes.size());
        }
        std::vector<std::string> variables = {
            "QUORVANE_GROUP_CONTAINER=" + container_.string(),
            "QUORVANE_SAFARI_BOOKMARKS=" + plist_.string(),
            "QT_QPA_PLATFORM=offscreen",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "no-bus").string(),
            "HOME=" + (root_ / "home").string(),
            "XDG_CONFIG_HOME=" + (root_ / "home/.config").string(),
            "XDG_DATA_HOME=" + (root_ / "home/.local/share").string()};
        variables.insert(variables.end(), environment.begin(), environment.end());
        variables.push_back(std::string(quorvane::kMemoryReportVariable) + "=" + report().string());
        app_ = std::make_unique<SpawnedProcess>(
            quorvane::tools::bundledApplication(kBuild),
            SpawnedProcess::Options{{}, std::move(variables), root_ / "app.stderr", "/dev/null"});
        ready_ = waitFor(
            [&] {
                return std::filesystem::exists(container_ / "bookmarks-cache.json") &&
                       quorvane::SafariWebExtensionHandler::probeHostLock(container_);
            },
            120s);
    }
    ~Run() {
        app_->signal(SIGTERM);
        app_->wait(20s);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    bool ready() const { return ready_; }
    double fileSize() const { return fileSize_; }

    // Asks the running application for its memory report and waits for it.
    std::optional<MemoryParts> memoryParts() const {
        auto lines = [&] {
            const auto text = quorvane::readWholeFile(report());
            return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
        };
        const std::size_t before = lines();
        quorvane::InotifyNotificationCenter(
            quorvane::InotifyNotificationCenter::directoryInContainer(container_))
            .post(quorvane::kMemoryReportNotification);
        if (!waitFor([&] { return lines() > before; }, 30s)) {
            return std::nullopt;
        }
        const auto text = quorvane::readWholeFile(report());
        const std::size_t end = text->rfind('\n');
        const std::size_t begin = text->rfind('\n', end - 1);
        auto value = quorvane::parseJson(std::string_view(*text).substr(
            begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1)));
        if (!value || !value->is_object()) {
            return std::nullopt;
        }
        return value->get_object();
    }

    // Idles, then reads the figure.
    std::optional<double> idleResident(int patience = 60) const {
        return quorvane::bench::idleResidentAnonymousBytes(app_->pid(), patience);
    }

    // One extension run with one "create"; whether it was carried out. On a
    // large file under load the extension may give up waiting for the result
    // before the application is done: the request is then waited out here.
    bool create(int n) const {
        SpawnedProcess extension(quorvane::tools::bundledExtension(kBuild),
                                 {quorvane::tools::firefoxCallerArguments(),
                                  {"QUORVANE_GROUP_CONTAINER=" + container_.string()},
                                  {},
                                  {}});
        extension.send(fmt::format(
            R"({{"action":"create","title":"Memory {}","url":"https://memory.example/{}","parentId":"BookmarksBar"}})",
            n, n));
        auto reply = extension.reply(120s);
        extension.closeInput();
        extension.wait(10s);
        if (reply && reply->find("\"id\"") != std::string::npos) {
            return true;
        }
        return reply && reply->find("host_app_not_running") != std::string::npos &&
               waitFor([&] { return !hasPendingRequests(); }, 120s);
    }

    bool hasPendingRequests() const {
        const auto queue = quorvane::readWholeFile(container_ / "write-queue.json");
        return queue && queue->find("\"pending\"") != std::string::npos;
    }

    // Another process rewrites the file with one more bookmark in the bar,
    // and the application publishes it.
    bool rewrite(int n) const {
        const auto before = modified(container_ / "bookmarks-cache.json");
        auto bytes = quorvane::readWholeFile(plist_);
        if (!bytes) {
            return false;
        }
        quorvane::PlistValue root = quorvane::BinaryPropertyList::read(*bytes);
        quorvane::PlistBridge::insertChild("BookmarksBar", *root.dictionary(),
                                           leaf(fmt::format("REWRITE-{:04}", n), fmt::format("Rewrite {}", n),
                                                fmt::format("https://rewrite.example/{}", n)));
        if (!quorvane::writeFileAtomically(plist_, quorvane::BinaryPropertyList::write(root))) {
            return false;
        }
        return waitFor([&] { return modified(container_ / "bookmarks-cache.json") != before; }, 60s);
    }

  private:
    std::filesystem::path report() const { return root_ / "memory-report.jsonl"; }

    std::filesystem::path root_;
    std::filesystem::path container_;
    std::filesystem::path plist_;
    std::unique_ptr<SpawnedProcess> app_;
    double fileSize_ = 0;
    bool ready_ = false;
};

// ---- The favicon cache ------------------------------------------------------

constexpr int kFaviconHosts = 5000;
constexpr double kFaviconGoalMegabytes = 64;

std::string faviconHost(int n) {
    return fmt::format("https://site{}.example", n);
}

// The bookmarks file: one bookmark per favicon host, so that every icon of
// the file may be shown, in the bar of a generated file.
std::string faviconBookmarks() {
    quorvane::PlistValue root = quorvane::tools::BookmarkFileGenerator(20, 7).generate();
    for (int n = 0; n < kFaviconHosts; ++n) {
        quorvane::PlistBridge::insertChild(
            "BookmarksBar", *root.dictionary(),
            leaf(fmt::format("FAVICON-{:05}", n), fmt::format("Site {}", n), faviconHost(n) + "/page"));
    }
    return quorvane::BinaryPropertyList::write(root);
}

// "storage_pagecellar_favicons.json" with a 1024x1024 PNG for every host, in
// a few colours (encoding 5,000 of them would take minutes).
std::string faviconFile() {
    std::vector<std::string> icons;
    for (int colour = 0; colour < 32; ++colour) {
        QImage image(1024, 1024, QImage::Format_RGB32);
        image.fill(QColor::fromHsv(colour * 360 / 32, 200, 220));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        icons.push_back("data:image/png;base64," + bytes.toBase64().toStdString());
    }
    std::string text = "{";
    for (int n = 0; n < kFaviconHosts; ++n) {
        text += fmt::format(R"({}"{}":{{"default":"{}"}})", n == 0 ? "" : ",", faviconHost(n),
                            icons[n % icons.size()]);
    }
    return text + "}";
}

constexpr int kTinyFaviconEntries = 1000000;
constexpr double kTinyFaviconGoalMegabytes = 8;

// The application idle over `bookmarks`, beside `favicons` when given, on a
// screen of pixel ratio `scale`; the resident figure and the favicon store's
// part of the memory report.
std::optional<std::pair<double, double>> idleFavicons(const std::string& bookmarks,
                                                      const std::string* favicons, const char* scale) {
    Run run(0,
            [&](const std::filesystem::path& container, const std::filesystem::path& plist) {
                quorvane::writeFileAtomically(plist, bookmarks);
                if (favicons != nullptr) {
                    quorvane::writeFileAtomically(container / "storage_pagecellar_favicons.json", *favicons);
                }
                return static_cast<double>(bookmarks.size());
            },
            {std::string("QT_SCALE_FACTOR=") + scale});
    const auto resident = run.ready() ? run.idleResident(180) : std::nullopt;
    if (!resident) {
        return std::nullopt;
    }
    const auto parts = run.memoryParts();
    return std::pair(*resident, parts ? part(*parts, "favicons") : 0.0);
}

// Idle with the favicon file against idle without it, over the same
// bookmarks: first the file of tiny entries, then the file of large icons on
// a screen of pixel ratio 1 and of 2 (icons of 32 and of 64 pixels: only at 2
// do they reach the cache's bound). Decoding 5,000 such icons takes the
// application a minute of a lowered thread.
bool measureFavicons() {
    const std::string bookmarks = faviconBookmarks();
    bool met = true;
    auto compare = [&](const std::string& favicons, const char* scale, double goal, const std::string& what) {
        const auto without = idleFavicons(bookmarks, nullptr, scale);
        const auto with = idleFavicons(bookmarks, &favicons, scale);
        if (!without || !with) {
            std::fprintf(stderr, "favicons: the application did not start\n");
            met = false;
            return;
        }
        const double above = megabytes(with->first - without->first);
        const bool ok = above <= goal;
        met = met && ok;
        std::printf(
            "favicons at pixel ratio %s: %d hosts bookmarked, file %.1f MB of %s: idle %.1f MB without it, "
            "%.1f MB with it, %+.1f MB (goal %.0f MB)%s; the store's part %.2f MB\n",
            scale, kFaviconHosts, megabytes(static_cast<double>(favicons.size())), what.c_str(),
            megabytes(without->first), megabytes(with->first), above, goal, ok ? "" : "  MISSED",
            megabytes(with->second));
        std::fflush(stdout);
    };
    compare(quorvane::bench::tinyFaviconFile(kTinyFaviconEntries), "1", kTinyFaviconGoalMegabytes,
            fmt::format("{} tiny entries of other hosts", kTinyFaviconEntries));
    const std::string icons = faviconFile();
    for (const char* scale : {"1", "2"}) {
        compare(icons, scale, kFaviconGoalMegabytes, "1024x1024 PNGs");
    }
    return met;
}

std::vector<std::size_t> sizesFrom(int argc, char** argv) {
    std::vector<std::size_t> sizes = {10000, 100000};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string_view(argv[i]) == "--sizes") {
            sizes.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) {
                sizes.push_back(std::stoul(item));
            }
        }
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--favicons") {
            return measureFavicons() ? 0 : 1;
        }
    }
    std::optional<double> empty;
    {
        Run run(0);
        empty = run.ready() ? run.idleResident() : std::nullopt;
        if (!empty) {
            std::fprintf(stderr, "the application over no bookmarks did not start\n");
            return 1;
        }
        std::printf("empty application: %.1f MB resident (anonymous)\n", megabytes(*empty));
        if (auto parts = run.memoryParts()) {
            printParts(*parts);
        }
        std::fflush(stdout);
    }

    bool met = true;
    for (std::size_t bookmarks : sizesFrom(argc, argv)) {
        Run run(bookmarks);
        const auto first = run.ready() ? run.idleResident() : std::nullopt;
        if (!first) {
            std::fprintf(stderr, "%zu bookmarks: the application did not start\n", bookmarks);
            met = false;
            continue;
        }
        const auto firstParts = run.memoryParts();
        const double times = (*first - *empty) / run.fileSize();
        const double goal = *empty + kGoalTimesFile * run.fileSize() + kGoalFixedBytes;
        // Each create on the large file rewrites all of it: fewer there.
        const int creates = bookmarks >= 50000 ? 30 : 200;
        bool writesDone = true;
        for (int n = 0; n < creates && writesDone; ++n) {
            writesDone = run.create(n);
        }
        for (int n = 0; n < 20 && writesDone; ++n) {
            writesDone = run.rewrite(n);
        }
        const auto second = writesDone ? run.idleResident() : std::nullopt;
        if (!second) {
            std::fprintf(stderr, "%zu bookmarks: the writes failed\n", bookmarks);
            met = false;
            continue;
        }
        const auto secondParts = run.memoryParts();
        const double growth = (*second / *first - 1) * 100;
        const bool ok = *first <= goal && growth <= kGoalGrowthPercent;
        met = met && ok;
        std::printf(
            "%zu bookmarks (file %.1f MB): idle %.1f MB (goal %.1f MB: the empty application, %.0fx the file "
            "and %.0f MB), %.2fx the file above the empty application; after %d creates and 20 rewrites "
            "%.1f MB, %+.1f%% (goal %.0f%%)%s\n",
            bookmarks, megabytes(run.fileSize()), megabytes(*first), megabytes(goal), kGoalTimesFile,
            megabytes(kGoalFixedBytes), times, creates, megabytes(*second), growth, kGoalGrowthPercent,
            ok ? "" : "  MISSED");
        std::printf("  idle:\n");
        if (firstParts) {
            printParts(*firstParts);
        }
        std::printf("  after the writes:\n");
        if (secondParts) {
            printParts(*secondParts);
        }
        std::fflush(stdout);
    }
    return met ? 0 : 1;
}
