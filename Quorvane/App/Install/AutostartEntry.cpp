/*
 * Reads and writes the XDG autostart entry that starts the executable at login. state and program
 * read the file and use readFields to pull Exec, Hidden and X-GNOME-Autostart-enabled from its
 * [Desktop Entry] group. programOfExec then turns Exec back into a program path. write builds a
 * fresh entry whose Exec comes from execValue, whose quoting programOfExec undoes. remove unlinks
 * the file and reports whether there was one.
 */
#include "App/Install/AutostartEntry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "App/Install/DesktopEntryWriter.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/Paths.hpp"

namespace quorvane {

namespace {

struct Fields {
    std::optional<std::string> exec;
    bool hidden = false;
    bool switchedOff = false;
};

// Only spaces and tabs are cut at the front; a trailing carriage return is cut too, so CRLF lines
// read the same as LF lines.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// The keys of the [Desktop Entry] group that matter here; other groups are skipped.
Fields readFields(std::string_view text) {
    Fields fields;
    bool inMainGroup = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        // A last line without a newline is still read; after it the text is empty and the loop
        // ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // Any other group header switches reading off until [Desktop Entry] appears again.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inMainGroup || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        if (key == "Exec") {
            // A key met twice keeps its last value.
            fields.exec = std::string(value);
        } else if (key == "Hidden") {
            // Only the exact text "true" hides the entry; any other value, such as "True", leaves
            // it shown.
            fields.hidden = value == "true";
        } else if (key == "X-GNOME-Autostart-enabled") {
            fields.switchedOff = value == "false";
        }
    }
    return fields;
}

}  // namespace

AutostartEntry::AutostartEntry(std::filesystem::path configHome, std::filesystem::path executable)
    : path_(std::move(configHome) / "autostart" / std::string(kFileName)),
      executable_(std::move(executable)) {}

std::string AutostartEntry::execValue(std::string_view program) {
    return DesktopEntryWriter::quoteExecArgument(program, true);
}

std::optional<std::string> AutostartEntry::programOfExec(std::string_view exec) {
    std::string unescaped;
    // This first pass undoes the string escapes; an unknown escape or a trailing lone backslash
    // makes the value malformed. For the program a\b, execValue stores "a\\\\b" with its quotes.
    // This pass yields "a\\b", and the quote pass below yields a\b.
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] != '\\') {
            unescaped += exec[i];
            continue;
        }
        if (++i == exec.size()) {
            return std::nullopt;
        }
        switch (exec[i]) {
            case '\\':
                unescaped += '\\';
                break;
            case 'n':
                unescaped += '\n';
                break;
            case 't':
                unescaped += '\t';
                break;
            case 'r':
                unescaped += '\r';
                break;
            case 's':
                unescaped += ' ';
                break;
            default:
                return std::nullopt;
        }
    }
    std::string program;
    std::size_t i = 0;
    // Inside quotes a backslash takes the next character literally and "%%" stands for one "%". A
    // lone "%" (a field code) makes the value malformed. Anything after the closing quote, such as
    // arguments, is ignored.
    if (!unescaped.empty() && unescaped.front() == '"') {
        for (i = 1; i < unescaped.size() && unescaped[i] != '"'; ++i) {
            char c = unescaped[i];
            if (c == '\\') {
                if (++i == unescaped.size()) {
                    return std::nullopt;
                }
                c = unescaped[i];
            } else if (c == '%') {
                if (++i == unescaped.size() || unescaped[i] != '%') {
                    return std::nullopt;
                }
            }
            program += c;
        }
        if (i == unescaped.size()) {
            return std::nullopt;  // no closing quote
        }
    } else {
        // Without quotes the program is the first word, up to the first space, with the same "%%"
        // rule.
        for (; i < unescaped.size() && unescaped[i] != ' '; ++i) {
            char c = unescaped[i];
            if (c == '%') {
                if (++i == unescaped.size() || unescaped[i] != '%') {
                    return std::nullopt;
                }
            }
            program += c;
        }
    }
    if (program.empty()) {
        return std::nullopt;
    }
    return program;
}

std::optional<std::string> AutostartEntry::program() const {
    auto text = readWholeFile(path_);
    if (!text) {
        return std::nullopt;
    }
    auto exec = readFields(*text).exec;
    return exec ? programOfExec(*exec) : std::nullopt;
}

AutostartEntry::State AutostartEntry::state() const {
    int error = 0;
    auto text = readWholeFile(path_, &error);
    if (!text) {
        // An entry that is there but cannot be read is not "missing": the user
        // would otherwise be offered to register over it.
        return error == ENOENT || error == ENOTDIR ? State::Missing : State::Broken;
    }
    const Fields fields = readFields(*text);
    // A switched-off entry reports Disabled even when its Exec would be broken, because this check
    // comes first.
    if (fields.hidden || fields.switchedOff) {
        return State::Disabled;
    }
    auto program = fields.exec ? programOfExec(*fields.exec) : std::nullopt;
    // A missing Exec, a malformed one, or one naming something that is not an executable file all
    // read as Broken.
    if (!program || !isExecutableFile(*program)) {
        return State::Broken;
    }
    return State::Enabled;
}

bool AutostartEntry::write(std::string* reason) const {
    if (int injected = FaultInjection::check("autostart.write")) {
        if (reason != nullptr) {
            *reason = std::strerror(injected);
        }
        return false;
    }
    if (!createDirectories(path_.parent_path(), 0755)) {
        if (reason != nullptr) {
            *reason = "its folder could not be created";
        }
        return false;
    }
    // Exec is always quoted here, since execValue passes alwaysQuote, so a path with spaces
    // survives the trip back through programOfExec.
    std::string content =
        "[Desktop Entry]\nType=Application\nName=Quorvane\nExec=" + execValue(executable_.string()) + "\n";
    // The desktop's list of login items shows the entry with this icon.
    if (const auto icon = DesktopEntryWriter::iconValue(executable_)) {
        content += "Icon=" + *icon + "\n";
    }
    // Writing true replaces a copy the desktop had switched off, so state reads Enabled afterwards
    // when the executable exists.
    content += "X-GNOME-Autostart-enabled=true\n";
    return writeFileAtomically(path_, content, reason, 0644);
}

bool AutostartEntry::remove(bool& existed, std::string* reason) const {
    existed = false;
    if (int injected = FaultInjection::check("autostart.remove")) {
        existed = true;
        if (reason != nullptr) {
            *reason = std::strerror(injected);
        }
        return false;
    }
    if (::unlink(path_.c_str()) == 0) {
        existed = true;
        return true;
    }
    const int error = errno;
    // A missing file counts as success with existed false, so removing twice does no harm.
    if (error == ENOENT) {
        return true;
    }
    // Any failure other than a missing file reports existed as true, since an entry may still be
    // there.
    existed = true;
    if (reason != nullptr) {
        *reason = std::strerror(error);
    }
    return false;
}

}  // namespace quorvane
