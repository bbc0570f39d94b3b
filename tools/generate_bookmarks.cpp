// Writes a seeded, realistic Safari bookmarks file for tests and benchmarks.
//
//   generate_bookmarks --bookmarks 10000 --seed 7 --format binary --output Bookmarks.plist
//
// --long-urls BYTES gives one bookmark in 20 a data: URL of that length.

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
                 "usage: generate_bookmarks [--bookmarks N] [--seed S] [--long-urls BYTES] [--format "
                 "binary|xml] --output FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t bookmarks = 1000;
    std::uint64_t seed = 1;
    std::string format = "binary";
    std::string output;
    std::size_t longUrls = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        const char* value = argv[i + 1];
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
    if (output.empty() || (format != "binary" && format != "xml") || argc % 2 == 0) {
        return usage();
    }
    PlistValue root = tools::BookmarkFileGenerator(bookmarks, seed).longUrls(longUrls).generate();
    std::string bytes =
        format == "binary" ? BinaryPropertyList::write(root) : tools::XmlPlistWriter::write(root);
    std::string error;
    if (!writeFileAtomically(output, bytes, &error, 0644)) {
        std::fprintf(stderr, "generate_bookmarks: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
