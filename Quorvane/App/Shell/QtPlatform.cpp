#include "App/Shell/QtPlatform.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#if defined(QUORVANE_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace quorvane {

namespace {
QString qString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

#if defined(QUORVANE_TSAN)
// Qt hands a posted task to the main thread under its posted-event lock, a
// futex inside Qt that ThreadSanitizer cannot see: it is told of that
// hand-over here, or every task's captures would look raced. No suppression
// can say it as narrowly, since the frame that runs a task, QObject::event,
// is under all the main thread's work.
char handOver;
void handOverFrom() { __tsan_release(&handOver); }
void handOverTo() { __tsan_acquire(&handOver); }
#else
void handOverFrom() {}
void handOverTo() {}
#endif
}  // namespace

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(Task task) {
    posted_.fetch_add(1, std::memory_order_relaxed);
    handOverFrom();
    QMetaObject::invokeMethod(
        context_.get(),
        [task = std::move(task)] {
            handOverTo();
            task();
        },
        Qt::QueuedConnection);
}

void QtMainQueue::postAfter(std::chrono::nanoseconds delay, Task task) {
    auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
    // A timer must be made on the main thread; hop there first. Timers of
    // QTimer::singleShot belong to the event dispatcher, which would keep the
    // task past discardPending(): this one belongs to the context.
    post([this, milliseconds, task = std::move(task)]() mutable {
        auto* timer = new QTimer(context_.get());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, task = std::move(task)] {
            timer->deleteLater();
            task();
        });
        timer->start(milliseconds);
    });
}

void QtMainQueue::discardPending() {
    std::uint64_t seen = 0;
    do {
        seen = posted_.load(std::memory_order_relaxed);
        QCoreApplication::removePostedEvents(context_.get(), QEvent::MetaCall);
        // The timers with their tasks, and timers that fired already and
        // wait for their deferred deletion.
        const auto timers = context_->findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
        qDeleteAll(timers);
    } while (posted_.load(std::memory_order_relaxed) != seen);
}

bool QtMainQueue::isMainThread() const {
    auto* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

QtUserDefaults::QtUserDefaults() : settings_("app.quorvane", "Quorvane") {}

bool QtUserDefaults::boolForKey(std::string_view key) const {
    QVariant value = settings_.value(qString(key));
    return value.typeId() == QMetaType::Bool ? value.toBool() : value.toString() == "true";
}

void QtUserDefaults::setBool(std::string_view key, bool value) {
    settings_.setValue(qString(key), value);
}

std::optional<std::string> QtUserDefaults::stringForKey(std::string_view key) const {
    QVariant value = settings_.value(qString(key));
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
