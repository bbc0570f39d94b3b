#pragma once

// The generated container the join's benchmarks run over: a tree of 100k
// bookmarks with metadata for a tenth of the items, cloud-only and trashed
// entries, in a temporary directory removed at exit.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Join/SafariJoinAdapter.hpp"
#include "Platform/AtomicFile.hpp"
#include "bench/Percentile.hpp"
#include "fixture/ContainerFixture.hpp"

namespace quorvane::bench {

class JoinBenchContainer {
  public:
    explicit JoinBenchContainer(double nonAsciiShare = 0) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvane-bench-join-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = pattern;
        fixtures::GeneratorOptions options;
        options.bookmarkCount = 100'000;
        options.metadataShare = 0.1;
        options.nonAsciiShare = nonAsciiShare;
        fixtures::generateContainer(options).writeTo(path_);
        for (const char* name : kJoinedFiles) {
            if (auto text = readWholeFile(path_ / name)) {
                originals_.emplace_back(name, std::move(*text));
            }
        }
    }
    ~JoinBenchContainer() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    JoinBenchContainer(const JoinBenchContainer&) = delete;
    JoinBenchContainer& operator=(const JoinBenchContainer&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The bytes of "bookmarks-cache.json" as generated.
    const std::string& cacheText() const { return originals_.front().second; }

    // Rewrites the cache and the metadata files with other bytes of the same
    // content, so that the next read parses every one of them again.
    void swapFiles() {
        ++generation_;
        const std::string padding(static_cast<std::size_t>(generation_ % 2 + 1), ' ');
        for (const auto& [name, text] : originals_) {
            writeFileAtomically(path_ / name, text + padding);
        }
    }

    static JoinBenchContainer& shared() {
        static JoinBenchContainer container;
        return container;
    }
    // The same container with a tenth of the names in non-ASCII letters.
    static JoinBenchContainer& sharedNonAscii() {
        static JoinBenchContainer container(0.1);
        return container;
    }

  private:
    static constexpr const char* kJoinedFiles[] = {"bookmarks-cache.json",
                                                   "storage_quorvane_metadata_folders.json",
                                                   "storage_quorvane_metadata_bookmarks.json"};

    std::filesystem::path path_;
    std::vector<std::pair<std::string, std::string>> originals_;
    int generation_ = 0;
};

// A new adapter for every join: it parses again only files whose bytes changed
// since its last read, and here none of them has been read before, as after a
// change of every file. Its construction (two small reads) is part of the
// time, and so is dropping the results. Gives the number of items.
inline std::size_t fullJoinOnce(const AppGroupManager& appGroup) {
    SafariJoinAdapter adapter(appGroup);
    auto folders = adapter.getAllFolders();
    auto bookmarks = adapter.getAllBookmarks();
    auto roots = SafariJoinAdapter::getRootFolders(folders);
    auto children = adapter.deriveChildRefs(folders, bookmarks);
    benchmark::DoNotOptimize(roots);
    benchmark::DoNotOptimize(children);
    return folders.size() + bookmarks.size();
}

// The median of the figures of interleaved runs.
inline double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                     values.end());
    return values[values.size() / 2];
}

template <typename Work>
double millisecondsOf(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quorvane::bench
