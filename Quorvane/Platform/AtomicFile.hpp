#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/FileSignature.hpp"
#include "Platform/UniqueFd.hpp"

namespace quorvane {

// Far above any real file of ours, and below what a process can hold: a
// container file, Safari's bookmarks file.
inline constexpr std::size_t kMaxContainerFileBytes = std::size_t{256} << 20;
inline constexpr std::size_t kMaxBookmarksFileBytes = std::size_t{1} << 30;

// Reads a whole regular file of at most `maxBytes`. On failure returns nothing
// and, when asked, the errno: a FIFO, a device or a socket in the file's place
// (which could block or never end) gives EINVAL without being read, a
// directory EISDIR, a longer file EFBIG.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, int* errorCode = nullptr,
                                         std::size_t maxBytes = kMaxContainerFileBytes);

// Reads a whole file as readWholeFile does, comparing it with `known` as it
// goes: when the bytes are the same, nothing is copied, `same` is set and the
// text returned is empty. A reader that keeps the bytes it last parsed thus
// reads a large unchanged file without a second copy of it.
std::optional<std::string> readWholeFileUnlessSame(const std::filesystem::path& path, std::string_view known,
                                                   bool& same, int* errorCode = nullptr,
                                                   std::size_t maxBytes = kMaxContainerFileBytes);

// A regular file opened for reading, without waiting on a FIFO and closed on
// exec: the file its path named at the opening, whatever replaces the path
// afterwards. For a reader that goes through a large file in pieces, or
// comes back for some of its bytes later, instead of holding all of them.
class ReadableFile {
  public:
    // Nothing, with the errno when asked, where readWholeFile fails (a file
    // longer than `maxBytes` included).
    static std::optional<ReadableFile> open(const std::filesystem::path& path, int* errorCode = nullptr,
                                            std::size_t maxBytes = kMaxContainerFileBytes);

    // As it was at the opening.
    std::size_t size() const { return size_; }
    const FileSignature& signature() const { return signature_; }
    // The next bytes into `buffer`: how many, 0 at the end, -1 on an error.
    std::ptrdiff_t read(char* buffer, std::size_t capacity);
    // Exactly `count` bytes from `offset`; false, with `into` unspecified,
    // when the file no longer has them.
    bool readAt(std::uint64_t offset, std::size_t count, std::string& into) const;
    // Up to `capacity` bytes from `offset` into `buffer`: how many, 0 at the
    // end, -1 on an error. Several readers of the file may go on at once.
    std::ptrdiff_t readAt(std::uint64_t offset, char* buffer, std::size_t capacity) const;

  private:
    ReadableFile(int fd, std::size_t size, const FileSignature& signature)
        : fd_(fd), size_(size), signature_(signature) {}
    UniqueFd fd_;
    std::size_t size_ = 0;
    FileSignature signature_;
};

// The rest of an opened file, read as readWholeFile reads it: for a caller
// that must tell a failed opening from a failed read.
std::optional<std::string> readWholeFile(ReadableFile& file, int* errorCode = nullptr,
                                         std::size_t maxBytes = kMaxContainerFileBytes);
// The same, compared with `known` as readWholeFileUnlessSame compares: for a
// caller that must know which version of the file the bytes are of (its
// signature at the opening).
std::optional<std::string> readWholeFileUnlessSame(ReadableFile& file, std::string_view known, bool& same,
                                                   int* errorCode = nullptr,
                                                   std::size_t maxBytes = kMaxContainerFileBytes);

// Replaces `target` with `data` so that a reader, or a crash at any moment, sees the
// old content or the new one and never a mix: a temporary file in the same
// directory, fsync, rename, then fsync of the directory. An existing target keeps
// its mode; a new one gets `newFileMode`. On failure the target is untouched, the
// temporary file is gone and `errorDescription` says why.
bool writeFileAtomically(const std::filesystem::path& target, std::string_view data,
                         std::string* errorDescription = nullptr, unsigned newFileMode = 0600);

// Opens a log file to add lines at its end (O_APPEND, O_CLOEXEC), creating it
// with `newFileMode` when `create` is set. Never through a link planted in its
// place (whose target could be any file the user can write), and never a FIFO
// or a device; -1 with errno set otherwise (ELOOP, EINVAL).
int openForAppending(const std::filesystem::path& path, bool create, unsigned newFileMode = 0600);

// Writes all of `data` to `fd`, going on after an interruption; false with
// errno set when a write fails or writes nothing.
bool writeAll(int fd, std::string_view data);

// Adds `data` whole at the end of the log file `path`, opened as
// openForAppending does; false when it could not be opened or written.
bool appendToFile(const std::filesystem::path& path, std::string_view data, bool create = true);

// Prefix of the temporary files of atomic writes; no stored value or document
// name can start with it.
inline constexpr std::string_view kAtomicTempPrefix = ".qv-tmp-";

// Whether `temporaryName` is a name that writeFileAtomically gives the
// temporary file of a write of a file named `targetName`.
bool isAtomicTemporaryOf(std::string_view temporaryName, std::string_view targetName);

// The digest of its target's name that the name of a writeFileAtomically
// temporary file carries when the target's name was too long to be kept in it
// whole (see shortenedNameDigest).
std::optional<std::string_view> atomicTemporaryTargetDigest(std::string_view temporaryName);

}  // namespace quorvane
