#pragma once

#include <QWidget>

#include <filesystem>
#include <optional>
#include <string>

#include "App/Install/LaunchAtLoginSettingsModel.hpp"
#include "App/Settings/ShortcutStoring.hpp"
#include "App/URLOpening.hpp"
#include "App/Updates/UpdateControlling.hpp"
#include "Platform/PropertyList.hpp"
#include "Popover/ExtensionOptionsOpening.hpp"

class QCheckBox;
class QKeySequenceEdit;
class QLabel;
class QPushButton;

namespace quorvane {

// The Settings window: launch at login, the hot key, the extension's
// settings, updates and feedback, in that order. It keeps no state of its
// own beyond its models; the stored shortcut and the updater may be missing
// (their controls are then shown disabled).
class SettingsWindow final : public QWidget {
    Q_OBJECT

  public:
    struct Services {
        LaunchAtLoginSettingsModel& launchAtLogin;
        ShortcutStoring* shortcuts = nullptr;
        UpdateControlling* updates = nullptr;
        ExtensionOptionsOpening* extensionOptions = nullptr;
        URLOpening* urlOpener = nullptr;
        std::optional<PlistValue> bundleInfo;
    };

    static constexpr const char* kShortcutName = "togglePopover";
    static constexpr const char* kFeedbackURL = "mailto:support@quorvane.app";
    static constexpr int kWidth = 480;
    static constexpr const char* kUpdatesOffText = "This build does not update itself.";

    explicit SettingsWindow(Services services, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // "1.4 (27)"; "—" for a missing or non-text value, and for both without
    // an info dictionary.
    static std::string versionString(const std::optional<PlistValue>& info);
    // The bundle's Contents/Info.plist, when it can be read.
    static std::optional<PlistValue> readBundleInfo(const std::filesystem::path& bundle);

    // Reads the login item and the updater's settings again.
    void refresh();

    QCheckBox* launchAtLoginSwitch() const { return launchSwitch_; }
    QLabel* captionLabel() const { return caption_; }
    QLabel* errorLabel() const { return error_; }
    QPushButton* openLoginItemsButton() const { return openLoginItems_; }
    QKeySequenceEdit* shortcutEdit() const { return shortcutEdit_; }
    QPushButton* resetShortcutButton() const { return resetShortcut_; }
    QPushButton* extensionSettingsButton() const { return extensionSettings_; }
    QCheckBox* automaticChecksSwitch() const { return automaticChecks_; }
    QCheckBox* automaticDownloadsSwitch() const { return automaticDownloads_; }
    QPushButton* checkForUpdatesButton() const { return checkForUpdates_; }
    // Shown while the build does not update itself.
    QLabel* updatesOffLabel() const { return updatesOff_; }
    QLabel* versionLabel() const { return version_; }
    QPushButton* feedbackButton() const { return feedback_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void renderLaunchAtLogin();
    void renderUpdates();
    void showStoredShortcut();
    void storeEditedShortcut();
    void fitHeight();

    Services services_;
    std::optional<bool> lastActive_;
    QCheckBox* launchSwitch_ = nullptr;
    QLabel* caption_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* openLoginItems_ = nullptr;
    QKeySequenceEdit* shortcutEdit_ = nullptr;
    QPushButton* resetShortcut_ = nullptr;
    QPushButton* extensionSettings_ = nullptr;
    QCheckBox* automaticChecks_ = nullptr;
    QCheckBox* automaticDownloads_ = nullptr;
    QPushButton* checkForUpdates_ = nullptr;
    QLabel* updatesOff_ = nullptr;
    QLabel* version_ = nullptr;
    QPushButton* feedback_ = nullptr;
};

}  // namespace quorvane
