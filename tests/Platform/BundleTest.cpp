/*
 * Checks bundleResourcesDirectory, which maps an executable's path to its bundle's Resources
 * directory or to nothing.
 */
#include <gtest/gtest.h>

#include "Platform/Bundle.hpp"

namespace quorvane {
namespace {

TEST(Bundle, ResourcesLieBesideTheExecutablesMacOSDirectory) {
    // Only paths ending in Contents/MacOS/<name> give a result, with Resources beside MacOS. A
    // bare MacOS directory without Contents gives nothing.
    const std::pair<const char*, std::optional<std::filesystem::path>> cases[] = {
        {"/opt/Quorvane.app/Contents/MacOS/Quorvane", "/opt/Quorvane.app/Contents/Resources"},
        {"/b/Quorvane.app/Contents/PlugIns/Quorvane Extension.appex/Contents/MacOS/Quorvane Extension",
         "/b/Quorvane.app/Contents/PlugIns/Quorvane Extension.appex/Contents/Resources"},
        {"/usr/bin/quorvane", std::nullopt},
        {"/build/tests/tests_Join", std::nullopt},
        {"/x/MacOS/Quorvane", std::nullopt},
    };
    for (const auto& [executable, resources] : cases) {
        EXPECT_EQ(bundleResourcesDirectory(executable), resources) << executable;
    }
    // A test binary lies in no bundle.
    EXPECT_FALSE(bundleResourcesDirectory());
}

}  // namespace
}  // namespace quorvane
