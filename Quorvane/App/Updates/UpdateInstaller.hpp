#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// A string value of a bundle's Contents/Info.plist; nothing when the file, the
// key or a string under it is missing.
std::optional<std::string> bundleInfoString(const std::filesystem::path& bundle, std::string_view key);

// Putting a verified update in place of the running bundle.
class UpdateInstaller {
  public:
    // `bundle` is the running bundle directory (".../Quorvane.app").
    explicit UpdateInstaller(std::filesystem::path bundle);

    const std::filesystem::path& bundle() const { return bundle_; }

    // A new private directory beside the bundle, on the same file system so
    // the exchange below is one rename. Nothing when it cannot be made.
    std::optional<std::filesystem::path> makeStaging(std::string& error) const;

    // Unpacks `archive` into `staging` and checks that it holds a bundle of
    // the same name whose CFBundleVersion is `version`. On refusal `staging`
    // is removed whole.
    bool stage(std::string_view archive, const std::filesystem::path& staging, std::string_view version,
               std::string& error) const;

    // Swaps the staged bundle with the running one in one step (a reader sees
    // one or the other, never a mix), then removes the old copy and the
    // staging directory.
    bool install(const std::filesystem::path& staging, std::string& error) const;

    // Whether `name` is that of a staging directory makeStaging() makes here.
    bool isStagingName(std::string_view name) const;

    // The staged bundle inside a staging directory.
    std::filesystem::path stagedBundle(const std::filesystem::path& staging) const;

  private:
    std::filesystem::path bundle_;
};

}  // namespace quorvane
