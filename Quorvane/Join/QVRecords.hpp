#pragma once

#include <map>
#include <string>

#include "Platform/Json.hpp"

namespace quorvane {

// The scripts' own records, kept exactly as they stored them: the application
// interprets none of their keys here.
struct QVBookmark {
    json::object raw;
    bool operator==(const QVBookmark&) const = default;
};

struct QVFolder {
    json::object raw;
    bool operator==(const QVFolder&) const = default;
};

struct QVSettings {
    json::object raw;
    bool operator==(const QVSettings&) const = default;
};

struct QVCloudDevice {
    json::object raw;
    bool operator==(const QVCloudDevice&) const = default;
};

}  // namespace quorvane
