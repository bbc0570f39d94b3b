/*
 * Builds the settings window's five sections from a Services bundle and keeps them in step with
 * the services. Each control writes straight to its service. The render methods then read the
 * service back and set every control, so the window mirrors stored state. Optional services may be
 * null: their controls are disabled and each handler checks for null again. Showing the window, or
 * switching back to it, reads the login item and the updater again, and the destructor removes the
 * callbacks it handed to the services.
 */
#include "App/Settings/SettingsWindow.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Platform/AtomicFile.hpp"
#include "Platform/PropertyListSerialization.hpp"

namespace quorvane {

namespace {

// The em dash is shown in place of a missing version part.
constexpr const char* kDash = "—";

QString qText(const std::string& text) {
    return QString::fromStdString(text);
}

bool isDark(const QPalette& palette) {
    // Lightness runs from 0 to 255, so a window background darker than mid-grey counts as dark.
    return palette.color(QPalette::Window).lightness() < 128;
}

// Captions: the secondary text colour at 12 px; error texts in red, a red
// that keeps its contrast on either background.
void styleCaption(QLabel* label, bool error) {
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(12);
    label->setFont(font);
    QPalette palette = label->palette();
    QColor colour;
    if (error) {
        // A lighter red is used on dark backgrounds and a deeper red on light ones.
        colour = isDark(palette) ? QColor(255, 105, 97) : QColor(196, 30, 30);
    } else {
        colour = palette.color(QPalette::WindowText);
        // Taking the normal text colour at 62% opacity gives a secondary grey that follows the
        // theme.
        colour.setAlphaF(0.62f);
    }
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

QGroupBox* section(const char* title, QLayout* content) {
    auto* box = new QGroupBox(QObject::tr(title));
    box->setLayout(content);
    return box;
}

}  // namespace

SettingsWindow::SettingsWindow(Services services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    setWindowTitle(tr("Quorvane Mac Settings"));

    // General
    launchSwitch_ = new QCheckBox(tr("Launch at macOS startup"));
    caption_ = new QLabel;
    styleCaption(caption_, false);
    error_ = new QLabel;
    styleCaption(error_, true);
    openLoginItems_ = new QPushButton(tr("Open Login Items Settings…"));
    auto* general = new QVBoxLayout;
    general->addWidget(launchSwitch_);
    general->addWidget(caption_);
    general->addWidget(error_);
    general->addWidget(openLoginItems_, 0, Qt::AlignLeft);
    // clicked fires only on user clicks, not on setChecked, so renderLaunchAtLogin setting the box
    // never writes back to the model.
    connect(launchSwitch_, &QCheckBox::clicked, this,
            [this](bool on) { services_.launchAtLogin.setEnabled(on); });
    connect(openLoginItems_, &QPushButton::clicked, this,
            [this] { services_.launchAtLogin.openLoginItemsSettings(); });

    // Keyboard Shortcut
    shortcutEdit_ = new QKeySequenceEdit;
    shortcutEdit_->setClearButtonEnabled(false);
    resetShortcut_ = new QPushButton(tr("Reset to default"));
    auto* shortcutRow = new QHBoxLayout;
    auto* shortcutLabel = new QLabel(tr("Toggle Quorvane"));
    shortcutLabel->setBuddy(shortcutEdit_);
    shortcutRow->addWidget(shortcutLabel);
    shortcutEdit_->setFixedWidth(160);
    shortcutRow->addWidget(shortcutEdit_);
    shortcutRow->addStretch();
    shortcutRow->addWidget(resetShortcut_);
    // editingFinished decides what is stored. A finished edit goes through storeEditedShortcut,
    // which may reject it and show the stored shortcut again.
    connect(shortcutEdit_, &QKeySequenceEdit::editingFinished, this, [this] { storeEditedShortcut(); });
    connect(resetShortcut_, &QPushButton::clicked, this, [this] {
        if (services_.shortcuts != nullptr) {
            services_.shortcuts->reset(kShortcutName);
        }
        // The field is read again after the reset, so it shows the name's default.
        showStoredShortcut();
    });
    // Without a shortcut store, both the field and the reset button are disabled.
    shortcutEdit_->setEnabled(services_.shortcuts != nullptr);
    resetShortcut_->setEnabled(services_.shortcuts != nullptr);

    // Safari Extension
    extensionSettings_ = new QPushButton(tr("Quorvane Safari Settings"));
    auto* extension = new QVBoxLayout;
    extension->addWidget(extensionSettings_, 0, Qt::AlignLeft);
    extensionSettings_->setEnabled(services_.extensionOptions != nullptr);
    connect(extensionSettings_, &QPushButton::clicked, this, [this] {
        if (services_.extensionOptions != nullptr) {
            services_.extensionOptions->open(kExtensionSettingsHash, [] {});
        }
    });

    // Updates
    automaticChecks_ = new QCheckBox(tr("Automatically check for updates"));
    automaticDownloads_ = new QCheckBox(tr("Automatically download updates"));
    checkForUpdates_ = new QPushButton(tr("Check for Updates…"));
    updatesOff_ = new QLabel(tr(kUpdatesOffText));
    styleCaption(updatesOff_, false);
    version_ = new QLabel(tr("Version ") + qText(versionString(services_.bundleInfo)));
    styleCaption(version_, false);
    version_->setWordWrap(false);
    auto* checkRow = new QHBoxLayout;
    checkRow->addWidget(checkForUpdates_, 0, Qt::AlignVCenter);
    checkRow->addStretch();
    checkRow->addWidget(version_, 0, Qt::AlignVCenter);
    auto* updates = new QVBoxLayout;
    updates->addWidget(automaticChecks_);
    updates->addWidget(automaticDownloads_);
    updates->addWidget(updatesOff_);
    updates->addLayout(checkRow);
    connect(automaticChecks_, &QCheckBox::clicked, this, [this](bool on) {
        if (services_.updates != nullptr) {
            services_.updates->setAutomaticallyChecksForUpdates(on);
        }
        // The window is rendered again after each click, so the switches show what the updater
        // holds and not just the click.
        renderUpdates();
    });
    connect(automaticDownloads_, &QCheckBox::clicked, this, [this](bool on) {
        if (services_.updates != nullptr) {
            services_.updates->setAutomaticallyDownloadsUpdates(on);
        }
        renderUpdates();
    });
    connect(checkForUpdates_, &QPushButton::clicked, this, [this] {
        if (services_.updates != nullptr) {
            services_.updates->checkForUpdates();
        }
    });
    if (services_.updates != nullptr) {
        // The updater calls back when checking becomes possible or impossible. The destructor
        // clears this callback.
        services_.updates->onCanCheckForUpdatesChanged([this] { renderUpdates(); });
    }

    // Feedback
    feedback_ = new QPushButton(tr("Leave Feedback"));
    auto* feedback = new QVBoxLayout;
    feedback->addWidget(feedback_, 0, Qt::AlignLeft);
    feedback_->setEnabled(services_.urlOpener != nullptr);
    connect(feedback_, &QPushButton::clicked, this, [this] {
        if (services_.urlOpener != nullptr) {
            services_.urlOpener->open(kFeedbackURL);
        }
    });

    auto* form = new QVBoxLayout(this);
    form->addWidget(section("General", general));
    form->addWidget(section("Keyboard Shortcut", shortcutRow));
    form->addWidget(section("Safari Extension", extension));
    form->addWidget(section("Updates", updates));
    form->addWidget(section("Feedback", feedback));

    services_.launchAtLogin.onChange([this] { renderLaunchAtLogin(); });
    // The sections are rendered once up front. The model's onChange keeps the login section
    // current after that.
    renderLaunchAtLogin();
    renderUpdates();
    showStoredShortcut();
    setFixedWidth(kWidth);
    // The width is fixed first, because fitHeight measures the layout at kWidth.
    fitHeight();
}

SettingsWindow::~SettingsWindow() {
    // Deleting the children takes the focus from the shortcut field, whose
    // finished edit would reach this half-destroyed window.
    disconnect(shortcutEdit_, nullptr, this, nullptr);
    // Clearing the callbacks means the services never call into a destroyed window.
    services_.launchAtLogin.onChange({});
    if (services_.updates != nullptr) {
        services_.updates->onCanCheckForUpdatesChanged({});
    }
}

std::string SettingsWindow::versionString(const std::optional<PlistValue>& info) {
    auto text = [&](std::string_view key) -> std::string {
        // Each step yields null when something is missing, so a missing info, a non-dictionary, a
        // missing key or a non-string value all give the dash. Example: info with only
        // CFBundleShortVersionString "1.4" gives "1.4 (—)".
        const PlistDictionary* dictionary = info ? info->dictionary() : nullptr;
        const PlistValue* value = dictionary != nullptr ? dictionary->find(key) : nullptr;
        auto string = value != nullptr ? value->string() : std::nullopt;
        return string ? std::string(*string) : kDash;
    };
    return text("CFBundleShortVersionString") + " (" + text("CFBundleVersion") + ")";
}

std::optional<PlistValue> SettingsWindow::readBundleInfo(const std::filesystem::path& bundle) {
    auto bytes = readWholeFile(bundle / "Contents/Info.plist");
    if (!bytes) {
        return std::nullopt;
    }
    try {
        // A parse failure throws. It is turned into nothing here, so the version label then shows
        // "— (—)".
        return PropertyListSerialization::read(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void SettingsWindow::refresh() {
    // The login item is re-read through its model, while renderUpdates asks the updater directly.
    services_.launchAtLogin.refresh();
    renderUpdates();
}

void SettingsWindow::renderLaunchAtLogin() {
    const auto& model = services_.launchAtLogin;
    launchSwitch_->setChecked(model.isOn());
    launchSwitch_->setEnabled(model.isInteractive());
    caption_->setText(model.caption() ? qText(*model.caption()) : QString());
    // A label with no text is hidden so it takes no space, and fitHeight at the end resizes the
    // window to match.
    caption_->setVisible(model.caption().has_value());
    error_->setText(model.errorMessage() ? qText(*model.errorMessage()) : QString());
    error_->setVisible(model.errorMessage().has_value());
    openLoginItems_->setVisible(model.showsOpenLoginItemsButton());
    fitHeight();
}

void SettingsWindow::renderUpdates() {
    UpdateControlling* updates = services_.updates;
    // A build that does not update itself shows its settings off: ticked,
    // they would promise checks that never happen.
    const bool off = updates != nullptr && !updates->updatesItself();
    // live needs an updater that updates itself. With no updater at all, off is false, so the
    // controls are disabled but the notice stays hidden.
    const bool live = updates != nullptr && !off;
    automaticChecks_->setEnabled(live);
    automaticDownloads_->setEnabled(live);
    // The switches are ticked only while live, so a build that does not update itself shows them
    // unticked.
    automaticChecks_->setChecked(live && updates->automaticallyChecksForUpdates());
    automaticDownloads_->setChecked(live && updates->automaticallyDownloadsUpdates());
    checkForUpdates_->setEnabled(live && updates->canCheckForUpdates());
    // isHidden() equal to off means the notice must flip. Example: off is true and the notice is
    // hidden, so it is shown. The window is re-fitted only when it flips.
    if (updatesOff_->isHidden() == off) {
        updatesOff_->setVisible(off);
        fitHeight();
    }
}

void SettingsWindow::showStoredShortcut() {
    std::optional<std::string> stored =
        services_.shortcuts != nullptr ? services_.shortcuts->shortcut(kShortcutName) : std::string("Ctrl+Y");
    shortcutEdit_->setKeySequence(
        stored ? QKeySequence::fromString(qText(*stored), QKeySequence::PortableText) : QKeySequence());
}

void SettingsWindow::storeEditedShortcut() {
    if (services_.shortcuts == nullptr) {
        return;
    }
    const QKeySequence edited = shortcutEdit_->keySequence();
    // Leaving the field unchanged stores nothing: the default stays a default.
    const std::optional<std::string> stored = services_.shortcuts->shortcut(kShortcutName);
    if (stored && edited == QKeySequence::fromString(qText(*stored), QKeySequence::PortableText)) {
        return;
    }
    // An emptied field is not stored. The shortcut in effect is shown again.
    if (edited.isEmpty()) {
        showStoredShortcut();
        return;
    }
    // A global shortcut is one chord, and a chord without Ctrl, Alt or Meta
    // would take a key away from every other application.
    const QKeyCombination chord = edited[0];
    if ((chord.keyboardModifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0) {
        showStoredShortcut();
        return;
    }
    services_.shortcuts->setShortcut(kShortcutName,
                                     QKeySequence(chord).toString(QKeySequence::PortableText).toStdString());
    // The field is read back so it shows what the store kept.
    showStoredShortcut();
}

void SettingsWindow::fitHeight() {
    if (layout() == nullptr) {
        return;
    }
    // Height-for-width accounts for word-wrapped captions, whose height depends on the fixed 480
    // px width.
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(kWidth)
                                                     : layout()->totalSizeHint().height();
    setFixedHeight(height);
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The window opens with the keyboard on itself, not on its first control:
    // that could be the shortcut field, which would make the first keys the
    // user presses the new hot key. Tab or a click moves into the controls.
    setFocus(Qt::OtherFocusReason);
    // lastActive_ stays empty until the first show, so changeEvent ignores activation changes
    // before then.
    lastActive_ = isActiveWindow();
    refresh();
}

void SettingsWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::ActivationChange || !lastActive_) {
        return;
    }
    // Back from the desktop's settings: the login item may have changed there.
    const bool active = isActiveWindow();
    // The window refreshes only when activation actually flips, both on leaving the window and on
    // coming back to it.
    if (active != *lastActive_) {
        lastActive_ = active;
        refresh();
    }
}

}  // namespace quorvane
