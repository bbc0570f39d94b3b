// Writes a seeded, realistic Safari bookmarks file for tests and benchmarks.
//
//   generate_bookmarks --bookmarks 10000 --seed 7 --format binary --output Bookmarks.plist
//
// --long-urls BYTES gives one bookmark in 20 a data: URL of that length.
// --folders-without-ids leaves the id off about one folder in 30, as damaged
// files do; the popover leaves such a top-level folder out with all below it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/AtomicFile.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "tools/BookmarkFileGenerator.hpp"

using namespace quorvane;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: generate_bookmarks [--bookmarks N] [--seed S] [--long-urls BYTES] "
                 "[--folders-without-ids] [--format binary|xml] --output FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t bookmarks = 1000;
    std::uint64_t seed = 1;
    std::string format = "binary";
    std::string output;
    std::size_t longUrls = 0;
    bool foldersWithoutIds = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        if (flag == "--folders-without-ids") {
            foldersWithoutIds = true;
            continue;
        }
        if (i + 1 == argc) {
            return usage();
        }
        const char* value = argv[++i];
        if (flag == "--bookmarks") {
            bookmarks = std::strtoull(value, nullptr, 10);
        } else if (flag == "--seed") {
            seed = std::strtoull(value, nullptr, 10);
        } else if (flag == "--long-urls") {
            longUrls = std::strtoull(value, nullptr, 10);
        } else if (flag == "--format") {
            format = value;
        } else if (flag == "--output") {
            output = value;
        } else {
            return usage();
        }
    }
    if (output.empty() || (format != "binary" && format != "xml")) {
        return usage();
    }
    PlistValue root = tools::BookmarkFileGenerator(bookmarks, seed)
                          .longUrls(longUrls)
                          .foldersWithoutIds(foldersWithoutIds)
                          .generate();
    std::string bytes =
        format == "binary" ? BinaryPropertyList::write(root) : tools::XmlPlistWriter::write(root);
    std::string error;
    if (!writeFileAtomically(output, bytes, &error, 0644)) {
        std::fprintf(stderr, "generate_bookmarks: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
