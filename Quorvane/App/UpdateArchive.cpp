/*
 * Unpacks a gzip-compressed tar held in memory into a staging directory, one entry at a time, and
 * refuses the whole archive at the first entry that fails a check. Each header's path is
 * normalised and must start with `topName`. Each entry is then counted against the limits and its
 * type is checked, and a symlink target is judged by linkStaysInside from its text alone. An entry
 * that passes is re-rooted under `staging` and written by libarchive's disk writer, whose own
 * secure flags sit behind these checks. Every false return sets `error`, and success also needs a
 * header for the top directory itself.
 */
#include "App/UpdateArchive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace quorvane {

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Splits on every '/' and keeps the empty pieces: "a//b/" yields "a", "", "b", "". Because the
// loop runs while start <= size, an empty path yields one empty piece. Callers skip the empty
// pieces.
std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Where a link at `entry` (components, the bundle first) pointing at `target`
// lands, resolved by its text alone: inside the bundle, or not.
bool linkStaysInside(const std::vector<std::string>& entry, std::string_view target) {
    if (target.empty() || target.front() == '/') {
        return false;
    }
    // Resolution starts in the link's own directory: for the entry {"Quorvane.app", "Contents",
    // "l"} that is {"Quorvane.app", "Contents"}.
    std::vector<std::string> resolved(entry.begin(), entry.end() - 1);
    for (const std::string& part : splitPath(target)) {
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // The bundle directory itself is the lowest a link may reach.
            if (resolved.size() <= 1) {
                return false;
            }
            resolved.pop_back();
        } else {
            resolved.push_back(part);
        }
    }
    // A link is never the top entry, so `resolved` starts with at least the bundle, and ".." never
    // pops it. For {"B", "C", "l"} -> "../../x", the first ".." pops to {"B"} and the second is
    // refused.
    return !resolved.empty();
}

}  // namespace

// Rejects ".." rather than resolving it, so "a/../b" fails even though it would stay inside.
// "./a//b/" yields {"a", "b"}, and "." alone yields no components, so it returns false.
bool normalisedArchivePath(std::string_view path, std::vector<std::string>& components) {
    components.clear();
    if (path.empty() || path.front() == '/') {
        return false;
    }
    for (std::string& part : splitPath(path)) {
        if (part == "..") {
            return false;
        }
        if (!part.empty() && part != ".") {
            components.push_back(std::move(part));
        }
    }
    return !components.empty();
}

bool extractUpdateArchive(std::string_view bytes, const std::filesystem::path& staging,
                          std::string_view topName, std::string& error, UpdateArchiveLimits limits) {
    ReadArchive reader(archive_read_new(), &archive_read_free);
    WriteArchive writer(archive_write_disk_new(), &archive_write_free);
    if (!reader || !writer) {
        error = "Could not set up the archive reader";
        return false;
    }
    // Only gzip and tar are enabled, so an archive in any other compression or format cannot be
    // read.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Our own checks come first; these flags are libarchive's second line.
    archive_write_disk_set_options(
        writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                          ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        error = std::string("The update archive cannot be read: ") + archive_error_string(reader.get());
        return false;
    }

    // `unpacked` sums the declared sizes of regular files and is checked before any of an entry's
    // data is written.
    std::uint64_t unpacked = 0;
    std::uint64_t entries = 0;
    bool sawTop = false;
    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            const char* why = archive_error_string(reader.get());
            error = std::string("The update archive is damaged: ") + (why != nullptr ? why : "unknown error");
            return false;
        }
        const char* rawPath = archive_entry_pathname(entry);
        std::string path = rawPath != nullptr ? rawPath : "";
        std::vector<std::string> components;
        // Compares the first component only: with topName "Quorvane.app", "./Quorvane.app/x"
        // passes and "Other/x" fails.
        if (!normalisedArchivePath(path, components) || components.front() != topName) {
            error = "The update archive holds an entry outside " + std::string(topName) + ": " + path;
            return false;
        }
        if (++entries > limits.maxEntries) {
            error = "The update archive holds too many entries";
            return false;
        }
        if (archive_entry_hardlink(entry) != nullptr) {
            error = "The update archive holds a hard link: " + path;
            return false;
        }
        mode_t type = archive_entry_filetype(entry);
        bool top = components.size() == 1;
        // The top entry itself must be a directory. Below it only files, directories and symlinks
        // pass, so a device, FIFO or socket refuses the archive.
        if (top ? type != AE_IFDIR : (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
            error = "The update archive holds an entry of a refused type: " + path;
            return false;
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !linkStaysInside(components, target)) {
                error = "The update archive holds a link leading outside the bundle: " + path;
                return false;
            }
        }
        if (type == AE_IFREG) {
            la_int64_t size = archive_entry_size(entry);
            // A negative size adds nothing. With the default 1 GiB limit, files of 600 MiB and 500
            // MiB exceed it at the second file.
            unpacked += size > 0 ? static_cast<std::uint64_t>(size) : 0;
            if (unpacked > limits.maxUnpackedBytes) {
                error = "The update archive unpacks to more than the allowed size";
                return false;
            }
        }
        sawTop = sawTop || top;
        // Masking with 0777 drops the set-user-id, set-group-id and sticky bits and keeps the rwx
        // bits as archived.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        std::filesystem::path target = staging;
        for (const std::string& part : components) {
            target /= part;
        }
        // The header now names an absolute path under `staging`, built from the normalised
        // components, so "./Quorvane.app//x" lands at staging/Quorvane.app/x.
        archive_entry_copy_pathname(entry, target.c_str());

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            error = std::string("Could not unpack ") + path + ": " + archive_error_string(writer.get());
            return false;
        }
        if (type == AE_IFREG) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            // Each block carries its own offset, which is passed on to the writer. The loop ends
            // with ARCHIVE_EOF once the entry is complete.
            while ((status = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    error =
                        std::string("Could not unpack ") + path + ": " + archive_error_string(writer.get());
                    return false;
                }
            }
            if (status != ARCHIVE_EOF) {
                error = "The update archive is damaged at " + path;
                return false;
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            error = std::string("Could not finish ") + path + ": " + archive_error_string(writer.get());
            return false;
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        error = std::string("Could not finish unpacking: ") + archive_error_string(writer.get());
        return false;
    }
    // An archive whose nested entries came without a header for the top directory is refused here,
    // even though its files were already written under staging.
    if (!sawTop) {
        error = "The update archive has no " + std::string(topName) + " directory";
        return false;
    }
    return true;
}

}  // namespace quorvane
