#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Join/GroupingResult.hpp"
#include "Join/SafariDeviceGroupingError.hpp"
#include "Platform/Bundle.hpp"
#include "Platform/Json.hpp"
#include "Platform/SerialQueue.hpp"

struct duk_hthread;

namespace quorvane {

// Groups, labels and hides the cloud sync roots by device through the script
// "DeviceGrouping.js" of the application bundle, run in an embedded JavaScript
// engine. The script and a small adapter of ours are evaluated once; every
// compute reuses the same engine, one at a time on the grouping's own queue.
class SafariDeviceGrouping {
  public:
    static constexpr const char* kScriptFileName = "DeviceGrouping.js";
    static constexpr const char* kQueueLabel = "app.quorvane.SafariDeviceGrouping";
    static constexpr const char* kAdapterFunctionName = "__quorvane_computeGrouping";

    // Loads kScriptFileName from `resourcesDirectory`, by default the bundle's
    // Resources directory. Throws SafariDeviceGroupingException.
    explicit SafariDeviceGrouping(
        std::optional<std::filesystem::path> resourcesDirectory = bundleResourcesDirectory());
    ~SafariDeviceGrouping();
    SafariDeviceGrouping(const SafariDeviceGrouping&) = delete;
    SafariDeviceGrouping& operator=(const SafariDeviceGrouping&) = delete;

    // Runs the script over the roots (objects with "id", "name",
    // "cloudSourceDeviceId" or null, and "isCloudSyncRoot"), the cached cloud
    // devices (device id -> device object) and the local device id, on the
    // grouping's queue while the caller waits. The arguments reach the script as
    // data, never as source text. Throws SafariDeviceGroupingException.
    GroupingResult computeGrouping(const std::vector<json::object>& roots, const json::object& devices,
                                   const std::string& localId, bool groupSyncedBrowsers);

  private:
    GroupingResult computeOnQueue(const std::string& rootsJson, const std::string& devicesJson,
                                  const std::string& localId, bool groupSyncedBrowsers);
    void evaluate(const std::string& source, const char* fileName);
    void recordException();
    std::optional<std::string> takeException();
    void destroyContext();

    duk_hthread* context_ = nullptr;
    SerialQueue queue_{kQueueLabel};
    // The text of the last exception the engine raised; touched only at
    // construction and on queue_.
    std::optional<std::string> lastException_;
};

}  // namespace quorvane
