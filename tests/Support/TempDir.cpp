/*
 * Makes a uniquely named directory under the system temp directory with mkdtemp, or wraps a
 * directory it was given; only a directory it made is removed, with any error ignored. The file
 * helpers resolve each name below that directory.
 */
#include "Support/TempDir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvane::testing {

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place and creates the directory; a failure throws, so no
    // TempDir exists without a directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

// Borrowed directories clear owned_, so the destructor returns without removing anything.
TempDir::TempDir(std::filesystem::path borrowed) : path_(std::move(borrowed)), owned_(false) {}

TempDir::~TempDir() {
    if (!owned_) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(std::string_view name, std::string_view content) const {
    std::filesystem::path target = path_ / std::string(name);
    // Missing parent directories are created first, so a name such as "a/b.txt" can be written.
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string TempDir::read(std::string_view name) const {
    std::ifstream in(path_ / std::string(name), std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool TempDir::exists(std::string_view name) const {
    return std::filesystem::exists(path_ / std::string(name));
}

std::filesystem::path buildDirectory() {
    // A non-empty environment value overrides the path compiled in; an empty value falls back to
    // it.
    if (const char* dir = std::getenv("QUORVANE_BUILD_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return QUORVANE_BUILD_DIR;
}

std::filesystem::path fixturesDirectory() {
    return QUORVANE_FIXTURES_DIR;
}

}  // namespace quorvane::testing
