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

// A posted task, handed to the main thread by Qt under its posted-event lock
// and freed by whichever thread drops the last reference to Qt's slot object:
// the main thread after running it, or the posting thread when it returns from
// posting after the run. Both orders are Qt's own (a futex and an atomic count
// inside Qt), which ThreadSanitizer cannot see, so in that build each hand-over
// is told to it, on the address the task has inside Qt's slot object: the last
// move puts it there, after everything the poster wrote. No suppression can say
// it as narrowly, since the frame that runs a task is under all the main
// thread's work.
class HandedTask {
  public:
    explicit HandedTask(QtMainQueue::Task task) : task_(std::move(task)) {}
    HandedTask(HandedTask&& other) noexcept : task_(std::move(other.task_)) { release(); }
    HandedTask& operator=(HandedTask&&) = delete;
    // Told before anything of the task is read, whoever destroys it.
    ~HandedTask() { acquire(); }

    void run() const {
        acquire();
        task_();
        release();
    }

  private:
#if defined(QUORVANE_TSAN)
    void release() const {
        __tsan_release(const_cast<HandedTask*>(this));
    }
    void acquire() const {
        __tsan_acquire(const_cast<HandedTask*>(this));
    }
#else
    void release() const {}
    void acquire() const {}
#endif

    QtMainQueue::Task task_;
};

}  // namespace

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::post(Task task) {
    posted_.fetch_add(1, std::memory_order_relaxed);
    QMetaObject::invokeMethod(
        context_.get(), [task = HandedTask(std::move(task))] { task.run(); }, Qt::QueuedConnection);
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
