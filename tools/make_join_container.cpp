// Writes a shared container for the join: a generated bookmark cache with
// metadata, cloud-only and trashed items, settings and identity.
//
//   make_join_container DIR [--bookmarks N] [--metadata-share F] [--seed S]

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "fixture/ContainerFixture.hpp"

int main(int argc, char** argv) {
    using quorvane::fixtures::GeneratorOptions;
    // A directory named like an option ("--help") is a typo, not a place to fill.
    if (argc < 2 || argv[1][0] == '-') {
        std::cerr << "usage: make_join_container DIR [--bookmarks N] [--metadata-share F] [--seed S] "
                     "[--non-ascii-share F]\n";
        return 2;
    }
    GeneratorOptions options;
    try {
        for (int i = 2; i + 1 < argc; i += 2) {
            const std::string flag = argv[i];
            const std::string value = argv[i + 1];
            if (flag == "--bookmarks") {
                options.bookmarkCount = std::stoul(value);
            } else if (flag == "--metadata-share") {
                options.metadataShare = std::stod(value);
            } else if (flag == "--non-ascii-share") {
                options.nonAsciiShare = std::stod(value);
            } else if (flag == "--seed") {
                options.seed = std::stoull(value);
            } else {
                std::cerr << "unknown option " << flag << "\n";
                return 2;
            }
        }
        if (argc % 2 != 0) {
            std::cerr << "option " << argv[argc - 1] << " needs a value\n";
            return 2;
        }
        quorvane::fixtures::generateContainer(options).writeTo(argv[1]);
    } catch (const std::exception& error) {
        std::cerr << "make_join_container: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
