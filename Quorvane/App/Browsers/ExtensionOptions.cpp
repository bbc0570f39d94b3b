/*
 * Builds the location hashes for the extension's options page and delivers them. open scans for
 * installed copies in the background. On the main queue, unless duplicates block it, it queues
 * deliverOrShowPreferences on a serial queue and calls the completion. Delivery either merges the
 * hash into the shared pending-commands file and brings the browser forward, or, when no manifest
 * names an existing executable, opens the browser's page of extensions.
 */
#include "App/Browsers/ExtensionOptions.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kHomeFolderId = "__home__";

bool staysUnencoded(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!$'()*+,-./:;@_~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

ExtensionOptions::ExtensionOptions(const AppGroupManager& appGroup, PluginKitRegistry& registry,
                                   ModalRunner& runner, BrowserLaunching& browser, Clock& clock)
    : appGroup_(appGroup), registry_(registry), runner_(runner), browser_(browser), clock_(clock) {}

std::string ExtensionOptions::encodeHashComponent(std::string_view id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(id.size());
    for (char raw : id) {
        const auto c = static_cast<unsigned char>(raw);
        if (staysUnencoded(c)) {
            encoded += raw;
        } else {
            encoded += '%';
            // The high nibble comes first, then the low one: byte 0xC3 becomes "%C3", and "a b"
            // becomes "a%20b".
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0xF];
        }
    }
    return encoded;
}

std::optional<std::string> ExtensionOptions::folderHash(const std::string& folderId) const {
    // An empty id or the home folder has no folder to focus, so there is no hash.
    if (folderId.empty() || folderId == kHomeFolderId) {
        return std::nullopt;
    }
    return "folder=" + encodeHashComponent(folderId) + "&focus=folder";
}

std::string ExtensionOptions::bookmarkHash(const std::string& bookmarkId,
                                           const std::optional<std::string>& folderId) const {
    std::string hash = "highlight=" + encodeHashComponent(bookmarkId);
    // The folder part follows the same rule, so bookmark "b1" in folder "f2" gives
    // "highlight=b1&folder=f2".
    if (folderId && !folderId->empty() && *folderId != kHomeFolderId) {
        hash += "&folder=" + encodeHashComponent(*folderId);
    }
    return hash;
}

json::value ExtensionOptions::mergePendingCommand(const std::optional<json::value>& previous,
                                                  double nowSeconds, const std::string& hash) {
    json::array commands;
    const json::array* existing = previous && previous->is_object()
                                      ? jsonObjectArray(jsonField(previous->get_object(), "commands"))
                                      : nullptr;
    if (existing != nullptr) {
        for (const auto& command : *existing) {
            auto timestamp = jsonNumber(jsonField(command.get_object(), "timestamp"));
            // An entry without a numeric timestamp is dropped as well. With now at 100, a command
            // stamped 30 (70 seconds old) goes and one stamped 50 stays.
            if (timestamp && nowSeconds - *timestamp < kCommandLifetimeSeconds) {
                commands.push_back(command);
            }
        }
    }
    commands.push_back(json::object{{"hash", hash}, {"timestamp", nowSeconds}});
    return json::object{{"commands", std::move(commands)}};
}

void ExtensionOptions::deliverOrShowPreferences(bool enabled, const std::string& hash) {
    if (!enabled) {
        browser_.openExtensionSettings();
        return;
    }
    // The command is written before the browser is brought forward, so it is already stored when
    // the browser starts.
    const double now = clock_.nowSeconds();
    appGroup_.modifyStorageValue(kPendingCommandsFile, [&](const std::optional<json::value>& previous) {
        return mergePendingCommand(previous, now, hash);
    });
    browser_.openBrowser();
}

void ExtensionOptions::open(const std::string& hash, std::function<void()> completion) {
    registry_.scanWithStateInBackground(
        PluginKitRegistry::fileExists,
        [this, hash, completion = std::move(completion)](PluginKitRegistry::Scan scan) {
            const Logger logger("DuplicateExtension");
            // The copies have already been filtered to bundles that still exist. With two or more,
            // the alert shows and neither the delivery nor the completion runs.
            PluginKitRegistry::performUnlessDuplicated(scan.copies, logger, runner_, browser_, [&] {
                delivery_.async([this, enabled = scan.extensionEnabled, hash] {
                    deliverOrShowPreferences(enabled, hash);
                });
                // This is called right after queuing, not after the delivery, so the caller never
                // waits on the file write or the browser start.
                if (completion) {
                    completion();
                }
            });
        });
}

}  // namespace quorvane
