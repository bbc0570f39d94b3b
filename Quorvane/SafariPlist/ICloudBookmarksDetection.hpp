#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// What signs of iCloud syncing Safari's bookmarks file shows.
enum class ICloudBookmarksDetectionState { absent, likely, active };

std::string_view rawValue(ICloudBookmarksDetectionState state);
std::optional<ICloudBookmarksDetectionState> detectionStateFromRawValue(std::string_view raw);

// The user's recorded choice about writes while iCloud syncing is present.
enum class ICloudOptInChoice { enabled, disabled };

std::string_view rawValue(ICloudOptInChoice choice);
std::optional<ICloudOptInChoice> optInChoiceFromRawValue(std::string_view raw);

// The content of "icloud-optin.json". Only `userChoice` is ever looked at.
struct ICloudOptInRecord {
    double optedInAt = 0;
    ICloudBookmarksDetectionState iCloudState = ICloudBookmarksDetectionState::absent;
    ICloudOptInChoice userChoice = ICloudOptInChoice::enabled;

    // Strict: an object with all three keys, a number and the two exact raw
    // values; other keys are ignored. Anything else gives nothing.
    static std::optional<ICloudOptInRecord> decode(std::string_view json);

    friend bool operator==(const ICloudOptInRecord&, const ICloudOptInRecord&) = default;
};

// The three signs of iCloud syncing, behind an interface so tests can stand in.
class ICloudProbes {
  public:
    virtual ~ICloudProbes() = default;
    // Whether Safari's bookmarks sync agent is loaded.
    virtual bool isSyncAgentLoaded() = 0;
    // Whether the file carries a cloud-sync extended attribute.
    virtual bool hasCloudSyncXattr(const std::filesystem::path& file) = 0;
    // Whether the file, all links resolved, lies in the cloud-storage area.
    virtual bool isInCloudStorage(const std::filesystem::path& file) = 0;
};

// The probes on this system. The sync-agent probe asks the launch-agent
// control program; on Linux it does not exist, so the probe answers no.
class SystemICloudProbes : public ICloudProbes {
  public:
    static constexpr const char* kLaunchctlPath = "/bin/launchctl";
    static constexpr const char* kSyncAgentLabel = "com.apple.SafariBookmarksSyncAgent";

    explicit SystemICloudProbes(std::string launchctlPath = kLaunchctlPath,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Runs the program with "list" and the agent's label, its output going
    // nowhere: yes when it exits with 0. A program that cannot start, fails,
    // or has not ended within the time-out (it is then killed) answers no.
    bool isSyncAgentLoaded() override;
    bool hasCloudSyncXattr(const std::filesystem::path& file) override;
    bool isInCloudStorage(const std::filesystem::path& file) override;

  private:
    std::string launchctlPath_;
    std::chrono::milliseconds timeout_;
};

// The iCloud gate's view of Safari's file and of the user's opt-in record.
// Nothing is remembered between calls.
class ICloudBookmarksDetection {
  public:
    // System probes; the record in the shared container (none without one).
    static std::shared_ptr<ICloudBookmarksDetection> shared();

    ICloudBookmarksDetection(std::shared_ptr<ICloudProbes> probes,
                             std::optional<std::filesystem::path> optInURL);

    // Where Safari's bookmarks file is (see safariBookmarksPath()).
    static std::filesystem::path defaultBookmarksPlistURL();

    ICloudProbes& probes() const { return *probes_; }
    const std::optional<std::filesystem::path>& optInURL() const { return optInURL_; }

    // The file the probes examine.
    std::filesystem::path bookmarksPlistURL;

    // The first probe that answers yes decides: agent loaded or file in cloud
    // storage is active, a cloud attribute is likely, nothing is absent.
    ICloudBookmarksDetectionState detectState();

    // The record, or nothing when there is none or it cannot be read or decoded.
    std::optional<ICloudOptInRecord> readOptInRecord() const;

  private:
    std::shared_ptr<ICloudProbes> probes_;
    std::optional<std::filesystem::path> optInURL_;
};

}  // namespace quorvane
