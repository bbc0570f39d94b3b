/*
 * Gathers the signs that Safari's bookmarks file is synced through iCloud, and reads the user's
 * stored opt-in choice. SystemICloudProbes answers three yes/no questions from the system: a
 * launchctl query for the sync agent, the file's extended attribute names, and whether the
 * resolved path lies under /Library/CloudStorage/. ICloudBookmarksDetection asks those questions
 * in a fixed order to grade the state. Separately, it decodes icloud-optin.json from the shared
 * container, using the raw string values converted here.
 */
#include "SafariPlist/ICloudBookmarksDetection.hpp"

#include <unistd.h>

#include <vector>

#include "Platform/AtomicFile.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/Json.hpp"
#include "Platform/Paths.hpp"
#include "SafariPlist/ExtendedAttributes.hpp"
#include "Storage/AppGroupManager.hpp"

namespace quorvane {

// A value outside the enum falls out of the switch and maps to "absent".
std::string_view rawValue(ICloudBookmarksDetectionState state) {
    switch (state) {
        case ICloudBookmarksDetectionState::absent:
            return "absent";
        case ICloudBookmarksDetectionState::likely:
            return "likely";
        case ICloudBookmarksDetectionState::active:
            return "active";
    }
    return "absent";
}

// Inverts rawValue by trying each state in turn. The match is exact and case-sensitive, so
// "Active" gives nothing.
std::optional<ICloudBookmarksDetectionState> detectionStateFromRawValue(std::string_view raw) {
    for (auto state : {ICloudBookmarksDetectionState::absent, ICloudBookmarksDetectionState::likely,
                       ICloudBookmarksDetectionState::active}) {
        if (raw == rawValue(state)) {
            return state;
        }
    }
    return std::nullopt;
}

std::string_view rawValue(ICloudOptInChoice choice) {
    // Only `enabled` maps to "enabled"; every other value is written as "disabled".
    return choice == ICloudOptInChoice::enabled ? "enabled" : "disabled";
}

std::optional<ICloudOptInChoice> optInChoiceFromRawValue(std::string_view raw) {
    if (raw == "enabled") {
        return ICloudOptInChoice::enabled;
    }
    if (raw == "disabled") {
        return ICloudOptInChoice::disabled;
    }
    return std::nullopt;
}

// A missing or mistyped key, or an unknown raw value, rejects the whole record rather than falling
// back to the struct's defaults.
std::optional<ICloudOptInRecord> ICloudOptInRecord::decode(std::string_view text) {
    std::optional<json::value> parsed = parseJson(text);
    // JSON that parses but is not an object, such as an array or a string, gives a null object and
    // is rejected.
    const json::object* object = parsed ? jsonObject(&*parsed) : nullptr;
    if (object == nullptr) {
        return std::nullopt;
    }
    std::optional<double> optedInAt = jsonNumber(*object, "optedInAt");
    std::optional<std::string> state = jsonString(*object, "iCloudState");
    std::optional<std::string> choice = jsonString(*object, "userChoice");
    if (!optedInAt || !state || !choice) {
        return std::nullopt;
    }
    auto decodedState = detectionStateFromRawValue(*state);
    auto decodedChoice = optInChoiceFromRawValue(*choice);
    if (!decodedState || !decodedChoice) {
        return std::nullopt;
    }
    return ICloudOptInRecord{*optedInAt, *decodedState, *decodedChoice};
}

// ---- SystemICloudProbes ------------------------------------------------------

SystemICloudProbes::SystemICloudProbes(std::string launchctlPath, std::chrono::milliseconds timeout)
    : launchctlPath_(std::move(launchctlPath)), timeout_(timeout) {}

bool SystemICloudProbes::isSyncAgentLoaded() {
    // A program that is not there cannot be started: every write would pay
    // for a child process that only fails to run it.
    if (::access(launchctlPath_.c_str(), X_OK) != 0) {
        return false;
    }
    // Only the exit status of "list <label>" is used: 0 means loaded.
    return runProgram({launchctlPath_, "list", kSyncAgentLabel}, timeout_) == 0;
}

bool SystemICloudProbes::hasCloudSyncXattr(const std::filesystem::path& file) {
    // When no attribute list can be read, the probe answers no.
    std::optional<std::string> list = extended_attributes::nameList(file);
    return list && extended_attributes::hasCloudSyncAttributeName(*list);
}

bool SystemICloudProbes::isInCloudStorage(const std::filesystem::path& file) {
    std::error_code error;
    // Links are resolved so that a file linked into cloud storage is seen there. If resolving
    // fails, the path is matched as given. The test is a plain substring match:
    // /Users/x/Library/CloudStorage/Drive/Bookmarks.plist answers yes.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(file, error);
    const std::string text = (error ? file : resolved).string();
    return text.find("/Library/CloudStorage/") != std::string::npos;
}

// ---- ICloudBookmarksDetection ------------------------------------------------

std::shared_ptr<ICloudBookmarksDetection> ICloudBookmarksDetection::shared() {
    // Built once, on the first call. The container is looked up only then. Without a container the
    // opt-in path stays empty, and readOptInRecord always gives nothing.
    static const std::shared_ptr<ICloudBookmarksDetection> instance = [] {
        std::optional<std::filesystem::path> optIn;
        if (const auto& container = AppGroupManager::shared().containerURL()) {
            optIn = *container / "icloud-optin.json";
        }
        return std::make_shared<ICloudBookmarksDetection>(std::make_shared<SystemICloudProbes>(), optIn);
    }();
    return instance;
}

// bookmarksPlistURL starts at the default location; it is a public field, so tests can point the
// probes at another file.
ICloudBookmarksDetection::ICloudBookmarksDetection(std::shared_ptr<ICloudProbes> probes,
                                                   std::optional<std::filesystem::path> optInURL)
    : bookmarksPlistURL(defaultBookmarksPlistURL()),
      probes_(std::move(probes)),
      optInURL_(std::move(optInURL)) {}

std::filesystem::path ICloudBookmarksDetection::defaultBookmarksPlistURL() {
    return safariBookmarksPath();
}

// The two strong signs are asked first and the first yes returns. A loaded agent therefore spares
// both file checks, and the attribute can only yield "likely" when neither strong sign is present.
ICloudBookmarksDetectionState ICloudBookmarksDetection::detectState() {
    if (probes_->isSyncAgentLoaded()) {
        return ICloudBookmarksDetectionState::active;
    }
    if (probes_->isInCloudStorage(bookmarksPlistURL)) {
        return ICloudBookmarksDetectionState::active;
    }
    if (probes_->hasCloudSyncXattr(bookmarksPlistURL)) {
        return ICloudBookmarksDetectionState::likely;
    }
    return ICloudBookmarksDetectionState::absent;
}

std::optional<ICloudOptInRecord> ICloudBookmarksDetection::readOptInRecord() const {
    if (!optInURL_) {
        return std::nullopt;
    }
    // A missing file, an unreadable one and a malformed one all give nothing, so callers cannot
    // tell these cases apart.
    std::optional<std::string> bytes = readWholeFile(*optInURL_);
    if (!bytes) {
        return std::nullopt;
    }
    return ICloudOptInRecord::decode(*bytes);
}

}  // namespace quorvane
