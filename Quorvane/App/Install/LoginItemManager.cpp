/*
 * Wraps login-item registration in three closures, and builds a set of them that works on this
 * executable's autostart entry. registerItem and unregister run their closure and swallow only the
 * LoginItemError code meaning the wanted state already holds; status just asks the provider. The
 * raw strings are what gets stored in user defaults, and loginItemStatusFromRaw reads them back.
 */
#include "App/Install/LoginItemManager.hpp"

#include "App/Install/AutostartEntry.hpp"
#include "Platform/Bundle.hpp"
#include "Platform/Paths.hpp"

namespace quorvane {

std::string_view rawValue(LoginItemStatus status) {
    switch (status) {
        case LoginItemStatus::notRegistered:
            return "notRegistered";
        case LoginItemStatus::enabled:
            return "enabled";
        case LoginItemStatus::requiresApproval:
            return "requiresApproval";
        case LoginItemStatus::notFound:
            return "notFound";
    }
    // Reached only for a value outside the four enumerators; it maps to the same string as
    // notFound.
    return "notFound";
}

std::optional<LoginItemStatus> loginItemStatusFromRaw(std::string_view raw) {
    // Inverts rawValue by trying each status in turn; any other string yields nothing.
    for (auto status : {LoginItemStatus::notRegistered, LoginItemStatus::enabled,
                        LoginItemStatus::requiresApproval, LoginItemStatus::notFound}) {
        if (rawValue(status) == raw) {
            return status;
        }
    }
    return std::nullopt;
}

LoginItemError::LoginItemError(long code, const std::string& description)
    : std::runtime_error(description), code_(code) {}

LoginItemManager::LoginItemManager(Action registerImpl, Action unregisterImpl, StatusProvider statusProvider)
    : registerImpl_(std::move(registerImpl)),
      unregisterImpl_(std::move(unregisterImpl)),
      statusProvider_(std::move(statusProvider)) {}

void LoginItemManager::registerItem() {
    try {
        registerImpl_();
    } catch (const LoginItemError& error) {
        // Exceptions of other types aren't caught here and reach the caller unchanged.
        if (error.code() != LoginItemError::kAlreadyRegistered) {
            throw;
        }
    }
}

void LoginItemManager::unregister() {
    try {
        unregisterImpl_();
    } catch (const LoginItemError& error) {
        if (error.code() != LoginItemError::kNotFound) {
            throw;
        }
    }
}

LoginItemStatus LoginItemManager::status() {
    return statusProvider_();
}

LoginItemStatus statusOfAutostartEntry(const AutostartEntry& entry) {
    switch (entry.state()) {
        case AutostartEntry::State::Missing:
            return LoginItemStatus::notRegistered;
        case AutostartEntry::State::Disabled:
            // A disabled entry reads as needing approval, so the settings row says it was turned
            // off and offers the login-items button.
            return LoginItemStatus::requiresApproval;
        case AutostartEntry::State::Broken:
            return LoginItemStatus::notFound;
        case AutostartEntry::State::Enabled:
            return LoginItemStatus::enabled;
    }
    return LoginItemStatus::notFound;
}

LoginItemManager makeAutostartLoginItemManager(const AutostartEntry& entry) {
    return LoginItemManager(
        [entry] {
            // Only an enabled entry that already starts this very executable is left alone; a
            // disabled entry or one naming another program is rewritten.
            if (entry.state() == AutostartEntry::State::Enabled &&
                entry.program() == entry.executable().string()) {
                throw LoginItemError(LoginItemError::kAlreadyRegistered, "Quorvane already opens at login.");
            }
            std::string reason;
            if (!entry.write(&reason)) {
                throw LoginItemError(LoginItemError::kFailed,
                                     "Could not write " + entry.path().string() + ": " + reason);
            }
        },
        [entry] {
            bool existed = false;
            std::string reason;
            // remove reports through existed whether there was an entry, so an absent one becomes
            // code 6, which unregister swallows.
            if (!entry.remove(existed, &reason)) {
                throw LoginItemError(LoginItemError::kFailed,
                                     "Could not remove " + entry.path().string() + ": " + reason);
            }
            if (!existed) {
                throw LoginItemError(LoginItemError::kNotFound, "Quorvane is not set to open at login.");
            }
        },
        [entry] { return statusOfAutostartEntry(entry); });
}

LoginItemManager& LoginItemManager::shared() {
    // Built on first call and kept on the heap for the whole process, so it is never destroyed at
    // exit. Without a known executable path the entry uses /proc/self/exe.
    static LoginItemManager* manager = [] {
        const auto executable = runningExecutablePath().value_or("/proc/self/exe");
        return new LoginItemManager(
            makeAutostartLoginItemManager(AutostartEntry(configHomeDirectory(), executable)));
    }();
    return *manager;
}

}  // namespace quorvane
