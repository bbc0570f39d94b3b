#pragma once

#include <filesystem>
#include <functional>

namespace quorvane {

enum class CoordinationMode {
    Reading,    // shared
    Replacing,  // exclusive
    Merging,    // exclusive
    Deleting,   // exclusive
};

// Coordinates access to one document between the threads of this process and
// other processes. The lock lives on a sidecar file in "<dir>/.coordination/",
// never on the document itself, because an atomic replace swaps the document's
// inode. Every access opens its own descriptor. A thread that already holds the
// coordination of a document runs a nested access to the same document
// directly; accesses to different documents never wait on each other.
class FileCoordinator {
  public:
    using Accessor = std::function<void(const std::filesystem::path&)>;

    // Runs `accessor` with the document's location while holding the lock.
    // Returns false, without running it, when the lock could not be taken.
    static bool coordinate(const std::filesystem::path& document, CoordinationMode mode,
                           const Accessor& accessor);

    static std::filesystem::path sidecarPath(const std::filesystem::path& document);
};

}  // namespace quorvane
