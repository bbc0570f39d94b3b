// Posts notification names into a shared container, as the application and the
// extension do: for manual checks and for tests that need a second process.
//
//   post-notification [--container DIR] NAME...
//
// Without --container the names go to this user's container.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/InotifyNotificationCenter.hpp"
#include "Storage/AppGroupManager.hpp"

namespace {

int usage() {
    std::fprintf(stderr, "usage: post-notification [--container DIR] NAME...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> container;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--container") {
            if (i + 1 >= argc) {
                return usage();
            }
            container = std::filesystem::path(argv[++i]);
        } else if (argument == "--help" || argument == "-h") {
            usage();
            return 0;
        } else {
            names.emplace_back(argument);
        }
    }
    if (names.empty()) {
        return usage();
    }
    if (!container) {
        container = quorvane::AppGroupManager::shared().containerURL();
    }
    if (!container) {
        std::fprintf(stderr, "post-notification: no container\n");
        return 1;
    }
    quorvane::InotifyNotificationCenter center(
        quorvane::InotifyNotificationCenter::directoryInContainer(*container));
    int status = 0;
    for (const std::string& name : names) {
        if (!center.post(name)) {
            std::fprintf(stderr, "post-notification: could not post \"%s\"\n", name.c_str());
            status = 1;
        }
    }
    return status;
}
