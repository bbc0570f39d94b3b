#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Unpacking a downloaded update. The archive is a tar.gz whose one top entry is
// the bundle directory `topName` ("Quorvane.app/"). Only regular files,
// directories and symbolic links that resolve inside that bundle are taken;
// hard links, devices, FIFOs, absolute paths, ".." and anything outside the
// bundle refuse the whole archive. Set-user-id and set-group-id bits are
// dropped. The caller removes `staging` after a refusal.
struct UpdateArchiveLimits {
    std::uint64_t maxUnpackedBytes = 1ull << 30;
    std::uint64_t maxEntries = 200'000;
};

bool extractUpdateArchive(std::string_view archive, const std::filesystem::path& staging,
                          std::string_view topName, std::string& error, UpdateArchiveLimits limits = {});

// The components of a relative archive path with "." and empty pieces
// dropped; nothing for an absolute path or one with "..".
bool normalisedArchivePath(std::string_view path, std::vector<std::string>& components);

}  // namespace quorvane
