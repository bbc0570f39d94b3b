/*
 * Drives the status page from the controller side. viewDidLoad registers the navigation observer
 * and the message handler, then loads Main.html. Each finished navigation, button message or
 * delayed recheck asks for the extension state, and its answer is posted to the main queue. There
 * refreshStatus reads the other three flags and posts updateStatus, which hands the view a script.
 * Queued closures reach the controller through a weak pointer to self_, whose pointee the
 * destructor nulls.
 */
#include "App/StatusPage/ViewController.hpp"

#include "Platform/Log.hpp"

namespace quorvane {

namespace {

// A re-check a second from now; safe from any thread.
void recheckLater(std::weak_ptr<ViewController*> weak, MainQueue& mainQueue) {
    // The posted task checks the pointee too, so a recheck that fires after the controller is gone
    // does nothing.
    mainQueue.postAfter(ViewController::kPreferencesRecheckDelay, [weak] {
        auto self = weak.lock();
        if (self && *self != nullptr) {
            (*self)->queryExtensionState();
        }
    });
}

}  // namespace

ViewController::ViewController(StatusPageView* view, Environment environment)
    : view_(view), environment_(std::move(environment)), self_(std::make_shared<ViewController*>(this)) {}

// The observer and the handler capture this directly, so both are removed here before the
// controller goes.
ViewController::~ViewController() {
    *self_ = nullptr;
    if (view_ != nullptr) {
        view_->setNavigationObserver(nullptr);
        view_->setScriptMessageHandler(kHandlerName, nullptr);
    }
}

void ViewController::onMain(std::function<void(ViewController&)> task) {
    std::weak_ptr<ViewController*> weak = self_;
    environment_.mainQueue.post([weak, task = std::move(task)] {
        auto self = weak.lock();
        if (self && *self != nullptr) {
            task(**self);
        }
    });
}

void ViewController::viewDidLoad() {
    if (view_ == nullptr) {
        return;
    }
    view_->setNavigationObserver([this] { didFinishNavigation(); });
    view_->setScriptMessageHandler(kHandlerName,
                                   [this](const json::value& body) { didReceiveScriptMessage(body); });
    // With no resources directory or no Main.html nothing loads, so no navigation ends and no
    // status is queried.
    if (!environment_.resourcesDirectory) {
        return;
    }
    std::filesystem::path page = *environment_.resourcesDirectory / "Main.html";
    std::error_code error;
    if (!std::filesystem::is_regular_file(page, error)) {
        return;
    }
    view_->load(page, *environment_.resourcesDirectory);
}

void ViewController::didReceiveScriptMessage(const json::value& body) {
    // Bodies that are not strings are ignored, and so are unknown messages.
    const json::string* message = body.if_string();
    if (message == nullptr) {
        return;
    }
    if (*message == "open-preferences") {
        std::weak_ptr<ViewController*> weak = self_;
        MainQueue& mainQueue = environment_.mainQueue;
        // Whatever the outcome, look again a second after the answer.
        environment_.extension.showExtensionPreferences(
            [weak, &mainQueue] { recheckLater(weak, mainQueue); });
    } else if (*message == "request-permission") {
        // Posted rather than called, so the access probe runs on a later turn of the main queue.
        onMain([](ViewController& controller) { controller.probeBookmarksAccess(); });
    } else if (*message == "enable-login-item") {
        // A failure is printed; either way the status is queried again, so the page shows what the
        // manager now reports.
        if (auto failure = environment_.loginItem.registerLoginItem()) {
            printLine("Failed to enable login item: " + *failure);
        }
        queryExtensionState();
    } else if (*message == "disable-login-item") {
        environment_.loginItem.unregisterLoginItem();
        queryExtensionState();
    } else if (*message == "refresh-status") {
        queryExtensionState();
    }
}

void ViewController::probeBookmarksAccess() {
    // Asking is what matters: the answer itself is not used here.
    environment_.isReadable(environment_.bookmarksPath());
    onMain([](ViewController& controller) { controller.queryExtensionState(); });
}

void ViewController::queryExtensionState() {
    std::weak_ptr<ViewController*> weak = self_;
    MainQueue& mainQueue = environment_.mainQueue;
    environment_.extension.queryExtensionState([weak, &mainQueue](std::optional<bool> enabled) {
        // An unknown state is shown as disabled.
        bool isEnabled = enabled.value_or(false);
        mainQueue.post([weak, isEnabled] {
            auto self = weak.lock();
            if (self && *self != nullptr) {
                (*self)->refreshStatus(isEnabled);
            }
        });
    });
}

void ViewController::refreshStatus(bool extensionEnabled) {
    // Read on each refresh, so a permission granted since the last check shows up.
    bool permission = environment_.isReadable(environment_.bookmarksPath());
    bool loginItem = environment_.loginItem.loginItemEnabled();
    bool location = locationOk(environment_.bundlePath.string(), environment_.homeDirectory.string());
    onMain([=](ViewController& controller) {
        controller.updateStatus(location, extensionEnabled, permission, loginItem);
    });
}

void ViewController::updateStatus(bool locationOk, bool extensionEnabled, bool permissionGranted,
                                  bool loginItemEnabled) {
    if (view_ != nullptr) {
        view_->evaluate(
            updateStatusScript(locationOk, extensionEnabled, permissionGranted, loginItemEnabled));
    }
}

void ViewController::scheduleRecheck() {
    recheckLater(self_, environment_.mainQueue);
}

// Example: bundle /Users/x/Applications/Q.app with home /Users/x passes the second test; any path
// containing DerivedData passes as well.
bool ViewController::locationOk(const std::string& bundlePath, const std::string& homeDirectory) {
    return bundlePath.starts_with("/Applications") ||
           bundlePath.starts_with(homeDirectory + "/Applications") ||
           bundlePath.find("DerivedData") != std::string::npos;
}

std::string ViewController::updateStatusScript(bool locationOk, bool extensionEnabled, bool permissionGranted,
                                               bool loginItemEnabled) {
    // The text must match parseUpdateStatus exactly, spaces and newlines included, or the view
    // ignores it.
    auto literal = [](bool value) { return value ? "true" : "false"; };
    return std::string("    updateStatus({\n        locationOk: ") + literal(locationOk) +
           ",\n        extensionEnabled: " + literal(extensionEnabled) +
           ",\n        permissionGranted: " + literal(permissionGranted) +
           ",\n        loginItemEnabled: " + literal(loginItemEnabled) +
           ",\n        canManageLoginItems: true\n    })";
}

}  // namespace quorvane
