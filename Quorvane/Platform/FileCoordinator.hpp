#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "Platform/UniqueFd.hpp"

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

    // The folder of the sidecars of `directory`'s documents, and the end of
    // every sidecar's name.
    static std::filesystem::path sidecarDirectory(const std::filesystem::path& directory);
    static constexpr std::string_view kSidecarSuffix = ".lock";

    // The exclusive lock of the documents of the sidecar `sidecar`, taken
    // without waiting and without making the sidecar: held until the
    // descriptor is closed. Nothing, with the errno, when an access holds it
    // now (EWOULDBLOCK, this thread's own accesses included) or the sidecar
    // cannot be opened (ENOENT: no access to its document was ever coordinated).
    static std::optional<UniqueFd> tryLockForWriting(const std::filesystem::path& sidecar,
                                                     int* errorCode = nullptr);
};

}  // namespace quorvane
