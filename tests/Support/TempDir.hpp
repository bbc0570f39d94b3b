#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::testing {

// A fresh private directory, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir();
    // Another process's directory, which this one works in and leaves in place.
    explicit TempDir(std::filesystem::path borrowed);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / std::string(name); }

    void write(std::string_view name, std::string_view content) const;
    std::string read(std::string_view name) const;
    bool exists(std::string_view name) const;

  private:
    std::filesystem::path path_;
    bool owned_ = true;
};

// Where the test's helper programs and the bundle were built.
std::filesystem::path buildDirectory();
std::filesystem::path fixturesDirectory();

}  // namespace quorvane::testing
