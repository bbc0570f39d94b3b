/*
 * Builds the application's desktop entry and installs it in an applications folder. render
 * assembles the text. Its Exec comes from execArgument, which checks that the path can be carried
 * and then quotes it with quoteExecArgument; its Icon comes from iconValue. install writes the
 * rendered text atomically only when it differs. It then runs the cache updater unless the entry
 * was unchanged and cacheNamesEntry already finds it in the folder's mimeinfo.cache.
 */
#include "App/Install/DesktopEntryWriter.hpp"

#include "Platform/AtomicFile.hpp"
#include "Platform/Bundle.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/Log.hpp"
#include "Platform/Paths.hpp"
#include "Platform/Text.hpp"

namespace quorvane {

namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReservedCharacters = " \t\n\"'\\><~|&;$*?#()`";
// Characters that need a backslash inside the quotes.
constexpr std::string_view kQuotedEscapes = "\"`$\\";

bool holdsControlCharacter(std::string_view text) {
    for (unsigned char c : text) {
        // Each byte is read as unsigned, so the high bytes of UTF-8 sequences are not taken for
        // control characters.
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// Whether an entry can carry the text: entries are UTF-8 text, one key a
// line, so a control character has no place in one (and nobody's bundle lies
// at such a path).
bool entryCanCarry(std::string_view text) {
    return !text.empty() && isWellFormedUtf8(text) && !holdsControlCharacter(text);
}

// The escapes of a string value ("\\", "\n", "\t", "\r").
std::string stringValue(std::string_view text) {
    std::string value;
    for (char c : text) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

}  // namespace

DesktopEntryWriter::DesktopEntryWriter(std::filesystem::path applicationsDirectory,
                                       std::filesystem::path executable, std::string cacheUpdater,
                                       std::chrono::milliseconds cacheUpdaterTimeout)
    : directory_(std::move(applicationsDirectory)),
      executable_(std::move(executable)),
      cacheUpdater_(std::move(cacheUpdater)),
      cacheUpdaterTimeout_(cacheUpdaterTimeout) {}

std::filesystem::path DesktopEntryWriter::userApplicationsDirectory() {
    return userDataHome() / "applications";
}

std::optional<DesktopEntryWriter> DesktopEntryWriter::forRunningBundle() {
    auto executable = bundleMainExecutable();
    if (!executable) {
        return std::nullopt;
    }
    return DesktopEntryWriter(userApplicationsDirectory(), *executable);
}

std::optional<std::string> DesktopEntryWriter::execArgument(std::string_view argument) {
    if (!entryCanCarry(argument)) {
        return std::nullopt;
    }
    return quoteExecArgument(argument, false);
}

std::optional<std::string> DesktopEntryWriter::iconValue(const std::filesystem::path& executable) {
    const auto resources = executable.is_absolute() ? bundleResourcesDirectory(executable) : std::nullopt;
    if (!resources) {
        return std::nullopt;
    }
    const std::string icon = (*resources / kIconFileName).string();
    if (!entryCanCarry(icon)) {
        return std::nullopt;
    }
    return stringValue(icon);
}

std::string DesktopEntryWriter::quoteExecArgument(std::string_view argument, bool alwaysQuote) {
    // Example: a b$ holds a space, so it is quoted as "a b\$", and the string escapes then double
    // the backslash, storing "a b\\$". Without a reserved character and without alwaysQuote, the
    // argument passes through unquoted.
    const bool quoted = alwaysQuote || argument.find_first_of(kReservedCharacters) != std::string_view::npos;
    std::string unescaped;
    if (quoted) {
        unescaped += '"';
    }
    for (char c : argument) {
        if (c == '%') {
            unescaped += "%%";  // a lone one would start a field code
            continue;
        }
        if (quoted && kQuotedEscapes.find(c) != std::string_view::npos) {
            unescaped += '\\';
        }
        unescaped += c;
    }
    if (quoted) {
        unescaped += '"';
    }
    // The value is read as a string, whose escapes are undone before the quoting.
    return stringValue(unescaped);
}

std::optional<std::string> DesktopEntryWriter::render() const {
    // Only an absolute executable is rendered; a relative one yields nothing and install reports
    // Failed.
    if (!executable_.is_absolute()) {
        return std::nullopt;
    }
    auto program = execArgument(executable_.string());
    if (!program) {
        return std::nullopt;
    }
    std::string entry;
    entry += "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Version=1.0\n";
    entry += "Name=Quorvane\n";
    entry += "Comment=Your Safari bookmarks from the tray\n";
    // %u: a link it is opened with comes as one argument.
    entry += "Exec=" + *program + " %u\n";
    if (const auto icon = iconValue(executable_)) {
        entry += "Icon=" + *icon + "\n";
    }
    entry += "Terminal=false\n";
    entry += "StartupNotify=false\n";
    entry += "Categories=Utility;\n";
    entry += "MimeType=" + std::string(kSchemeMimeType) + ";\n";
    return entry;
}

bool DesktopEntryWriter::cacheNamesEntry(std::string_view cache) {
    const std::string key = std::string(kSchemeMimeType) + "=";
    std::size_t start = 0;
    // Reads the cache line by line; a last line without a newline counts too.
    while (start < cache.size()) {
        std::size_t end = cache.find('\n', start);
        if (end == std::string_view::npos) {
            end = cache.size();
        }
        std::string_view line = cache.substr(start, end - start);
        start = end + 1;
        // Only the line for the scheme's type matters; its value is a ";"-separated list of
        // desktop ids. Example:
        // "x-scheme-handler/quorvane=other.desktop;app.quorvane.Quorvane.desktop;" matches on the
        // second item, and the empty text after the final ";" ends the loop.
        if (!line.starts_with(key)) {
            continue;
        }
        line.remove_prefix(key.size());
        while (!line.empty()) {
            const std::size_t separator = line.find(';');
            if (line.substr(0, separator) == kDesktopId) {
                return true;
            }
            if (separator == std::string_view::npos) {
                break;
            }
            line.remove_prefix(separator + 1);
        }
    }
    return false;
}

DesktopEntryWriter::Outcome DesktopEntryWriter::install() const {
    Logger logger("AppDelegate");
    const auto entry = render();
    if (!entry || !directory_.is_absolute()) {
        logger.error(
            "The application's path or the applications folder cannot be used for a desktop entry; its links "
            "are not registered");
        return Outcome::Failed;
    }
    // readWholeFile gives nothing for a missing file, which never equals the entry, so a first
    // install writes it.
    const bool entryChanged = readWholeFile(entryPath()) != *entry;
    if (entryChanged) {
        std::string reason;
        // The folder is created with mode 0700 when missing, while the entry itself gets 0644.
        if (!createDirectories(directory_, 0700) ||
            !writeFileAtomically(entryPath(), *entry, &reason, 0644)) {
            logger.error("Could not write the desktop entry {}: {}", kDesktopId, reason);
            return Outcome::Failed;
        }
    }
    // Skipping the updater needs both an untouched entry and a cache that already lists it. A
    // missing cache reads as empty text and forces a rebuild.
    if (!entryChanged && cacheNamesEntry(readWholeFile(directory_ / kMimeCacheName).value_or(""))) {
        return Outcome::Unchanged;
    }
    // The folder is an absolute path, so the updater never reads it as an option.
    const auto status = runProgram({cacheUpdater_, "-q", directory_.string()}, cacheUpdaterTimeout_);
    // A non-zero status fails even after a fresh entry was written. The file stays in place, and
    // the next install, finding it unchanged, runs the updater again while the cache still lacks
    // it.
    if (status != 0) {
        logger.error(
            "Could not refresh the desktop's MIME cache with {}; \"quorvane:\" links may not reach "
            "the application",
            cacheUpdater_);
        return Outcome::Failed;
    }
    return Outcome::Written;
}

}  // namespace quorvane
