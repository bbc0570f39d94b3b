// settings-screenshot OUT.png [--dark] [--error] [--no-updates]: draws the
// Settings window over in-memory stand-ins (a login item waiting for approval,
// an updater, a stored shortcut; with --error, a failed switching on; with
// --no-updates, a build that does not update itself) on the offscreen platform
// and saves it as a PNG, to look at.
// Exits 1 when the picture is not the window's fixed width.

#include <QApplication>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QStyleFactory>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "App/Settings/SettingsWindow.hpp"
#include "tools/DarkPalette.hpp"
#include "tools/SettingsFakes.hpp"

int main(int argc, char** argv) {
    // An output named like an option ("--help") is a typo, not a file to write.
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: settings-screenshot OUT.png [--dark] [--error] [--no-updates]\n");
        return 2;
    }
    bool dark = false;
    bool error = false;
    bool noUpdates = false;
    for (int index = 2; index < argc; ++index) {
        dark = dark || std::strcmp(argv[index], "--dark") == 0;
        error = error || std::strcmp(argv[index], "--error") == 0;
        noUpdates = noUpdates || std::strcmp(argv[index], "--no-updates") == 0;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(dark ? quorvane::tools::darkPalette()
                                  : QApplication::style()->standardPalette());

    using namespace quorvane;
    tools::SettingsStandIns standIns;
    LaunchAtLoginSettingsModel model(standIns.items, "/Applications/Quorvane.app", "/home/user",
                                     standIns.defaults, [] {});
    if (error) {
        standIns.items.registerError = [] {
            throw LoginItemError(
                LoginItemError::kFailed,
                "Could not write /home/user/.config/autostart/app.quorvane.Quorvane.desktop: "
                "No space left on device");
        };
        model.setEnabled(true);
    }
    if (noUpdates) {
        standIns.updates.selfUpdating = false;
        standIns.updates.canCheck = false;
    }
    SettingsWindow window(standIns.services(model));
    window.show();
    QApplication::processEvents();

    const QPixmap picture = window.grab();
    if (!picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    if (picture.width() != SettingsWindow::kWidth) {
        std::fprintf(stderr, "the window is %d px wide, not %d\n", picture.width(), SettingsWindow::kWidth);
        return 1;
    }
    return 0;
}
