#pragma once

// The process's one QApplication, made on first use for the Qt platform a test
// asks for ("offscreen" or "xcb"). ctest runs every test case in a process of
// its own; a test that finds the application already made for another
// platform or another X display (several cases run in one process) skips.

#include <QApplication>

#include <cstdlib>
#include <string>

namespace quorvane::testing {

inline QApplication* qtApplication(const std::string& platform) {
    static std::string display;
    const char* current = std::getenv("DISPLAY");
    const std::string wanted = platform == "xcb" && current != nullptr ? current : "";
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        return QGuiApplication::platformName().toStdString() == platform && display == wanted ? existing
                                                                                              : nullptr;
    }
    display = wanted;
    ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    static int argc = 1;
    static char name[] = "quorvane-tests";
    static char* argv[] = {name, nullptr};
    auto* application = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return application;
}

}  // namespace quorvane::testing
