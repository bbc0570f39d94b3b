/*
 * Wraps listxattr and getxattr. nameList and value each ask for the size first and then read into
 * a buffer of that size. namesInList splits the NUL-separated list, and hasCloudSyncAttributeName
 * checks each name's prefix once any "user." is stripped.
 */
#include "SafariPlist/ExtendedAttributes.hpp"

#include <sys/xattr.h>

#include <cerrno>

#include "Platform/UnicodeTranscoding.hpp"

namespace quorvane::extended_attributes {

std::vector<std::string> namesInList(std::string_view list) {
    std::vector<std::string> names;
    while (!list.empty()) {
        // A final piece with no trailing NUL gives npos, so substr takes the rest and the loop
        // stops. For example, "a\0\0b" yields "a" and "b".
        std::size_t end = list.find('\0');
        std::string_view piece = list.substr(0, end);
        if (!piece.empty() && isValidUtf8(piece)) {
            names.emplace_back(piece);
        }
        if (end == std::string_view::npos) {
            break;
        }
        list.remove_prefix(end + 1);
    }
    return names;
}

std::optional<std::string> nameList(const std::filesystem::path& path, int* errorNumber) {
    // The list can grow between the two calls; ask again when it did.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
        if (size < 0) {
            if (errorNumber != nullptr) {
                *errorNumber = errno;
            }
            return std::nullopt;
        }
        // No attributes gives an empty list, which is distinct from nothing on error.
        if (size == 0) {
            return std::string();
        }
        std::string list(static_cast<std::size_t>(size), '\0');
        ssize_t got = ::listxattr(path.c_str(), list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            return list;
        }
        // ERANGE means the list grew after the size query, so the size is asked for again. Any
        // other errno ends the call.
        if (errno != ERANGE) {
            if (errorNumber != nullptr) {
                *errorNumber = errno;
            }
            return std::nullopt;
        }
    }
    // Three ERANGE results in a row are reported as ERANGE.
    if (errorNumber != nullptr) {
        *errorNumber = ERANGE;
    }
    return std::nullopt;
}

std::optional<std::string> value(const std::filesystem::path& path, const std::string& name) {
    ssize_t size = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    // A size below 1 covers both errors and empty values, and each returns nothing.
    if (size < 1) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ssize_t got = ::getxattr(path.c_str(), name.c_str(), bytes.data(), bytes.size());
    if (got < 1) {
        return std::nullopt;
    }
    // The value may have shrunk between the two calls, so the buffer is cut to the bytes actually
    // read.
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

bool hasCloudSyncAttributeName(std::string_view list) {
    for (std::string_view name : namesInList(list)) {
        // For example, "user.com.apple.CloudDocs.x" is stripped to "com.apple.CloudDocs.x", which
        // matches.
        if (name.starts_with(kUserNamespace)) {
            name.remove_prefix(kUserNamespace.size());
        }
        if (name.starts_with("com.apple.metadata:CloudSync") || name.starts_with("com.apple.CloudDocs")) {
            return true;
        }
    }
    return false;
}

}  // namespace quorvane::extended_attributes
