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
// bundle refuse the whole archive, and so does a link whose target steps
// through another link (each link is judged by its text alone, so no chain of
// them can add up to a way out). Once unpacked, the tree is checked again from
// its root. Directories and programs (any execute bit) get mode 0755, other
// files 0644, whatever the archive says. The caller removes `staging` after a
// refusal.
struct UpdateArchiveLimits {
    std::uint64_t maxUnpackedBytes = 1ull << 30;
    std::uint64_t maxEntries = 200'000;
};

bool extractUpdateArchive(std::string_view archive, const std::filesystem::path& staging,
                          std::string_view topName, std::string& error, UpdateArchiveLimits limits = {});

// Checks an unpacked bundle from its root without following any link out of
// it: only directories, files of one name and links; every link, followed
// through the links it meets, lands inside the bundle. Sets the installed
// modes on the way. False, with `error` saying why, when it must not be
// installed.
bool checkStagedBundle(const std::filesystem::path& bundle, std::string& error);

// The components of a relative archive path with "." and empty pieces
// dropped; nothing for an absolute path or one with "..".
bool normalisedArchivePath(std::string_view path, std::vector<std::string>& components);

}  // namespace quorvane
