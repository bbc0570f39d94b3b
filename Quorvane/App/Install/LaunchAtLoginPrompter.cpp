/*
 * Decides at launch whether to offer the login item, then shows the prompt and any failure alert.
 * evaluate picks a skip reason or a prompt from four inputs: the item's status, the bundle's
 * location, the number of copies passed in, and two stored defaults (whether the user was
 * prompted, and the last status seen). presentPrompt registers the item on acceptance and shows
 * registrationFailureAlert when that leaves it short of enabled. It records both defaults. A given
 * completion receives the decision after any prompt has run.
 */
#include "App/Install/LaunchAtLoginPrompter.hpp"

#include <system_error>

#include "App/Install/ApplicationsFolder.hpp"

namespace quorvane {

std::string_view LaunchAtLoginPrompter::name(SkipReason reason) {
    switch (reason) {
        case SkipReason::alreadyEnabled:
            return "alreadyEnabled";
        case SkipReason::notInApplicationsFolder:
            return "notInApplicationsFolder";
        case SkipReason::duplicateExtensionPresent:
            return "duplicateExtensionPresent";
        case SkipReason::alreadyPrompted:
            return "alreadyPrompted";
    }
    // Reached only for a value outside the enum, which falls back to the last name.
    return "alreadyPrompted";
}

std::string LaunchAtLoginPrompter::lastStatus(const UserDefaults& defaults) {
    // Used only for the log, where "<absent>" stands for a status never recorded.
    return defaults.stringForKey(kLastStatusKey).value_or("<absent>");
}

void LaunchAtLoginPrompter::evaluate(const std::vector<std::string>& copies, const Context& context,
                                     const std::function<void(Decision)>& completion) {
    const LoginItemStatus status = context.manager.status();
    const bool hasPrompted = context.defaults.boolForKey(kPromptedKey);
    context.logger.info(
        "launch-at-login: raw status={} bundlePath={} duplicates={} hasPrompted={} lastStatus={}",
        rawValue(status), context.bundlePath.string(), copies.size(), hasPrompted ? "true" : "false",
        lastStatus(context.defaults));

    const bool inApplications = isInApplicationsFolder(context.bundlePath, context.home);
    Decision decision;
    // The reasons are checked in this order, so an enabled item wins over every other reason and a
    // second copy wins over a past prompt. Example: an enabled item with the bundle outside
    // Applications gives alreadyEnabled.
    if (status == LoginItemStatus::enabled) {
        decision.skip = SkipReason::alreadyEnabled;
    } else if (!inApplications) {
        decision.skip = SkipReason::notInApplicationsFolder;
    } else if (copies.size() >= 2) {
        decision.skip = SkipReason::duplicateExtensionPresent;
    } else if (hasPrompted) {
        decision.skip = SkipReason::alreadyPrompted;
    }
    // The item was on when last seen and is gone now: offer it once more.
    if (decision.skip == SkipReason::alreadyPrompted && status == LoginItemStatus::notRegistered &&
        context.defaults.stringForKey(kLastStatusKey) == "enabled") {
        decision = Decision{std::nullopt, true};
    }

    if (!decision.skip) {
        presentPrompt(decision.reprompt, context);
    } else {
        context.logger.info("launch-at-login: skipped ({})", name(*decision.skip));
        // Only these two skips record the status. After the other skips the stored value stays as
        // it was, so a later launch can still find "enabled" and re-offer.
        if (decision.skip == SkipReason::alreadyEnabled || decision.skip == SkipReason::alreadyPrompted) {
            context.defaults.setString(kLastStatusKey, rawValue(status));
        }
    }
    if (completion) {
        completion(decision);
    }
}

Alert LaunchAtLoginPrompter::promptAlert(bool reprompt) {
    Alert alert;
    if (reprompt) {
        alert.messageText = "Quorvane is no longer set to open at login.";
        alert.informativeText = "This can happen after an update or a system change. Turn it back on?";
    } else {
        alert.messageText = "Start Quorvane automatically?";
        alert.informativeText =
            "Quorvane keeps your bookmarks in sync in the background. Open it at login so sync is always "
            "running.";
    }
    alert.buttons = {"Open at Login", "Not Now"};
    // Escape answers "Not Now", the second button.
    alert.escapeButton = 1;
    return alert;
}

void LaunchAtLoginPrompter::presentPrompt(bool reprompt, const Context& context) {
    const int answer = context.runner.runModal(promptAlert(reprompt));
    // Quitting while the prompt waits answers nothing: with nothing recorded,
    // the next launch asks again.
    if (answer == ModalRunner::kEndedByQuit) {
        return;
    }
    // Any real answer, "Not Now" included, marks the user as prompted, so the first-time prompt is
    // shown once.
    context.defaults.setBool(kPromptedKey, true);
    const bool accepted = answer == ModalRunner::kFirstButton;

    std::optional<std::string> errorDescription;
    if (accepted) {
        // The catches run from the most specific error type to any std::exception. Each logs a
        // domain and code and keeps the message for the failure alert.
        try {
            context.manager.registerItem();
        } catch (const LoginItemError& error) {
            context.logger.error("launch-at-login: register failed domain={} code={}", error.domain(),
                                 error.code());
            errorDescription = error.what();
        } catch (const std::system_error& error) {
            context.logger.error("launch-at-login: register failed domain={} code={}",
                                 error.code().category().name(), error.code().value());
            errorDescription = error.what();
        } catch (const std::exception& error) {
            context.logger.error("launch-at-login: register failed domain={} code={}", "std", 0);
            errorDescription = error.what();
        }
    }
    // The status is read again whether or not registration threw. A call that returned without
    // error but left the status short of enabled still gets the failure alert.
    const LoginItemStatus status = context.manager.status();
    if (accepted) {
        if (!errorDescription) {
            context.logger.info("launch-at-login: registered; status now {}", rawValue(status));
        }
        if (errorDescription || status != LoginItemStatus::enabled) {
            presentRegistrationFailure(status, errorDescription, context);
        }
    }
    // The status is recorded for accepted and declined answers alike, and becomes the baseline for
    // evaluate's reprompt check.
    context.defaults.setString(kLastStatusKey, rawValue(status));
}

Alert LaunchAtLoginPrompter::registrationFailureAlert(LoginItemStatus status,
                                                      const std::optional<std::string>& errorDescription) {
    const bool approval = status == LoginItemStatus::requiresApproval;
    Alert alert;
    alert.messageText =
        approval ? "Quorvane needs your approval in System Settings." : "Quorvane couldn't be registered.";
    std::vector<std::string> parts;
    if (errorDescription) {
        parts.push_back(*errorDescription);
    }
    // When approval is needed the hint is left out, but the error text, if any, still comes first.
    // Example: a plain failure with error "X" shows "X", a blank line, then the hint.
    if (!approval) {
        parts.emplace_back(kFailureHint);
    }
    for (std::size_t index = 0; index < parts.size(); ++index) {
        alert.informativeText += (index == 0 ? "" : "\n\n") + parts[index];
    }
    if (approval) {
        alert.buttons = {"Open Login Items Settings…", "Later"};
    } else {
        alert.buttons = {"OK"};
        // With a single button, Escape answers OK.
        alert.escapeButton = 0;
    }
    return alert;
}

void LaunchAtLoginPrompter::presentRegistrationFailure(LoginItemStatus status,
                                                       const std::optional<std::string>& errorDescription,
                                                       const Context& context) {
    const Alert alert = registrationFailureAlert(status, errorDescription);
    const int answer = context.runner.runModal(alert);
    // Settings open only for the approval alert's first button, and only when a callback was
    // given.
    if (status == LoginItemStatus::requiresApproval && answer == ModalRunner::kFirstButton &&
        context.openLoginItemsSettings) {
        context.openLoginItemsSettings();
    }
}

}  // namespace quorvane
