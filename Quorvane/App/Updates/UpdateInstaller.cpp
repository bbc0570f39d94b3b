/*
 * Moves a downloaded update into place beside the running bundle. makeStaging() makes a private
 * directory next to the bundle, and stage() unpacks and checks the archive there, removing it on
 * refusal. install() then swaps the staged bundle with the running one in one rename and deletes
 * the staging directory, which by then holds the old bundle. isStagingName() recognises such
 * directories by their name.
 */
#include "App/Updates/UpdateInstaller.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "App/Updates/UpdateArchive.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/PropertyListSerialization.hpp"

namespace quorvane {

namespace {

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// mkdtemp() puts six letters or digits in place of the X's.
constexpr std::string_view kStagingInfix = ".update-";
constexpr std::size_t kStagingRandomLength = 6;

// For a bundle named Quorvane.app the prefix is '.Quorvane.app.update-'; the leading dot hides the
// staging directory from plain listings.
std::string stagingPrefix(const std::filesystem::path& bundle) {
    // Appended in place: g++ 12 at -O3 warns falsely (-Wrestrict) about "." + name.
    std::string prefix = ".";
    prefix += bundle.filename().string();
    prefix += kStagingInfix;
    return prefix;
}

}  // namespace

std::optional<std::string> bundleInfoString(const std::filesystem::path& bundle, std::string_view key) {
    auto bytes = readWholeFile(bundle / "Contents" / "Info.plist");
    if (!bytes) {
        return std::nullopt;
    }
    // Bytes that are not a property list give nothing rather than an error, and so do a root that
    // is not a dictionary and a value that is not a string.
    try {
        PlistValue root = PropertyListSerialization::read(*bytes);
        const PlistDictionary* dictionary = root.dictionary();
        const PlistValue* value = dictionary != nullptr ? dictionary->find(key) : nullptr;
        auto text = value != nullptr ? value->string() : std::nullopt;
        return text ? std::optional<std::string>(*text) : std::nullopt;
    } catch (const PropertyListError&) {
        return std::nullopt;
    }
}

UpdateInstaller::UpdateInstaller(std::filesystem::path bundle) : bundle_(std::move(bundle)) {}

std::filesystem::path UpdateInstaller::stagedBundle(const std::filesystem::path& staging) const {
    return staging / bundle_.filename();
}

std::optional<std::filesystem::path> UpdateInstaller::makeStaging(std::string& error) const {
    // E.g. '.../.Quorvane.app.update-XXXXXX'; mkdtemp rewrites the X's in this buffer, so the
    // returned path names the directory it made.
    std::string pattern =
        (bundle_.parent_path() / stagingPrefix(bundle_)).string() + std::string(kStagingRandomLength, 'X');
    if (mkdtemp(pattern.data()) == nullptr) {
        error = "Could not create the update's staging directory: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    return std::filesystem::path(pattern);
}

bool UpdateInstaller::isStagingName(std::string_view name) const {
    const std::string prefix = stagingPrefix(bundle_);
    // Both length and prefix must match: '.Quorvane.app.update-a1B2c3' matches, while one
    // character more or less, or a '-' among the six, does not.
    if (name.size() != prefix.size() + kStagingRandomLength || !name.starts_with(prefix)) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

bool UpdateInstaller::stage(std::string_view archive, const std::filesystem::path& staging,
                            std::string_view version, std::string& error) const {
    std::string name = bundle_.filename().string();
    if (!extractUpdateArchive(archive, staging, name, error)) {
        removeQuietly(staging);
        return false;
    }
    auto stagedVersion = bundleInfoString(stagedBundle(staging), "CFBundleVersion");
    // A missing Info.plist or version compares unequal here, so it refuses too.
    if (stagedVersion != version) {
        error = "The update's Info.plist does not carry the version the feed offered";
        removeQuietly(staging);
        return false;
    }
    return true;
}

bool UpdateInstaller::install(const std::filesystem::path& staging, std::string& error) const {
    std::filesystem::path staged = stagedBundle(staging);
    // RENAME_EXCHANGE needs both paths to exist and swaps them atomically; on failure neither
    // moves and the staging directory stays.
    if (syscall(SYS_renameat2, AT_FDCWD, staged.c_str(), AT_FDCWD, bundle_.c_str(), RENAME_EXCHANGE) != 0) {
        error = "Could not put the update in place: " + std::string(std::strerror(errno));
        return false;
    }
    // The old bundle now sits in the staging directory.
    removeQuietly(staging);
    return true;
}

}  // namespace quorvane
