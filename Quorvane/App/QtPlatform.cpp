/*
 * Implements the main queue and the user defaults on Qt. Tasks are queued as calls on the
 * application object, so they run from the event loop on that object's thread. Delayed tasks first
 * hop to that thread and then start a single-shot timer there. Defaults live in a QSettings under
 * fixed organisation and application names, with keys and strings converted from UTF-8.
 */
#include "App/QtPlatform.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace quorvane {

namespace {
QString qString(std::string_view text) {
    // The explicit size means the view needs no terminating NUL.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
}  // namespace

void QtMainQueue::post(Task task) {
    // A queued call runs later from the event loop, even when posted from the main thread itself,
    // and never runs inline.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

void QtMainQueue::postAfter(std::chrono::nanoseconds delay, Task task) {
    // duration_cast truncates, so 1.9 ms becomes 1 ms. The delay counts from when the hop runs,
    // not from this call.
    auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
    // QTimer must be started from the main thread; hop there first.
    post([milliseconds, task = std::move(task)]() mutable {
        QTimer::singleShot(milliseconds, QCoreApplication::instance(), std::move(task));
    });
}

bool QtMainQueue::isMainThread() const {
    auto* app = QCoreApplication::instance();
    // Before the application object exists, no thread counts as the main thread.
    return app != nullptr && QThread::currentThread() == app->thread();
}

QtUserDefaults::QtUserDefaults() : settings_("app.quorvane", "Quorvane") {}

bool QtUserDefaults::boolForKey(std::string_view key) const {
    QVariant value = settings_.value(qString(key));
    // A value read back from the settings file may arrive as the text "true" rather than a bool.
    // Anything else, including a missing key, reads as false.
    return value.typeId() == QMetaType::Bool ? value.toBool() : value.toString() == "true";
}

void QtUserDefaults::setBool(std::string_view key, bool value) {
    settings_.setValue(qString(key), value);
}

std::optional<std::string> QtUserDefaults::stringForKey(std::string_view key) const {
    QVariant value = settings_.value(qString(key));
    // A missing key gives nothing, which keeps it distinct from a stored empty string.
    if (!value.isValid()) {
        return std::nullopt;
    }
    return value.toString().toStdString();
}

void QtUserDefaults::setString(std::string_view key, std::string_view value) {
    settings_.setValue(qString(key), qString(value));
}

void QtUserDefaults::removeKey(std::string_view key) {
    settings_.remove(qString(key));
}

}  // namespace quorvane
