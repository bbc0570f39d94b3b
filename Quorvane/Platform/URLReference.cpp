/*
 * Splits a URI reference into scheme, host, path, query and fragment by cutting parts off the
 * text: the fragment after the first '#', then the query after the first '?', then a scheme when a
 * colon comes before any slash, then an authority after "//" up to the next slash, and what is
 * left is the path. Each part is checked by allowed against its own extra characters; allowed
 * accepts any byte beyond ASCII and requires each '%' to open a two-digit escape. Only the path is
 * percent-decoded, which relies on that check having passed, and any failed check gives nullopt.
 */
#include "Platform/URLReference.hpp"

#include <cctype>

namespace quorvane {

namespace {

// Called only for ASCII bytes, since allowed tests c < 0x80 first.
bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelimiter(unsigned char c) {
    return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Every character is one of `extra`, unreserved, a sub-delimiter, part of a
// whole percent escape, or beyond ASCII (internationalised names and paths,
// as browsers store them).
bool allowed(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // "%4" at the end or "%zz" fails; "%41" passes.
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
                return false;
            }
            i += 2;
        } else if (c < 0x80 && !isUnreserved(c) && !isSubDelimiter(c) &&
                   extra.find(static_cast<char>(c)) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Does no checking of its own; it is given only characters allowed has already confirmed as
// hexadecimal digits.
int hexValue(char c) {
    return c <= '9' ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// Its text has passed allowed, so each '%' has two digits after it. "a%20b" becomes "a b"; "%2F"
// becomes a '/' that no longer separates anything.
std::string percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// A letter, then letters, digits, '+', '-' or '.': "1x:" and "a_b:" are no schemes, so such text
// is invalid.
bool isScheme(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

bool validAuthority(std::string_view authority, std::string& host) {
    // The last '@' splits off the user information; an earlier '@' is then inside it and fails,
    // since ':' is its only extra character.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos && !allowed(authority.substr(0, at), ":")) {
        return false;
    }
    std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view port;
    // A bracketed literal may hold only hexadecimal digits, 'v', ':' and '.', and the host keeps
    // its brackets.
    if (!hostPort.empty() && hostPort.front() == '[') {
        std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        std::string_view literal = hostPort.substr(1, close - 1);
        if (literal.empty() ||
            literal.find_first_not_of("0123456789abcdefABCDEFvV:.") != std::string_view::npos) {
            return false;
        }
        host = std::string(hostPort.substr(0, close + 1));
        std::string_view rest = hostPort.substr(close + 1);
        // After ']' only a ':' and a port may follow.
        if (!rest.empty() && rest.front() != ':') {
            return false;
        }
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        std::size_t colon = hostPort.rfind(':');
        // "h:80" gives host "h" and port "80"; with no ':' substr takes the whole text; "a:b:80"
        // fails because the name "a:b" holds a ':'. The name may be empty, as in "//:80".
        std::string_view name = hostPort.substr(0, colon);
        if (!allowed(name, "")) {
            return false;
        }
        host = std::string(name);
        port = colon == std::string_view::npos ? std::string_view() : hostPort.substr(colon + 1);
    }
    // The port is any number of digits, none included, as in "h:".
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<URLReference> parseURLReference(std::string_view text) {
    URLReference reference;
    // Everything after the first '#' is the fragment, so a second '#' fails its check.
    std::size_t hash = text.find('#');
    if (hash != std::string_view::npos) {
        std::string_view fragment = text.substr(hash + 1);
        if (!allowed(fragment, ":@/?")) {
            return std::nullopt;
        }
        reference.fragment = std::string(fragment);
        text = text.substr(0, hash);
    }
    // Searched only before the fragment, so a '?' inside the fragment stays there.
    std::size_t question = text.find('?');
    if (question != std::string_view::npos) {
        std::string_view query = text.substr(question + 1);
        if (!allowed(query, ":@/?")) {
            return std::nullopt;
        }
        reference.query = std::string(query);
        text = text.substr(0, question);
    }
    std::size_t colon = text.find(':');
    std::size_t slash = text.find('/');
    // In "a/b:c" the slash comes first, so the colon belongs to a relative path.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        // A colon in the first segment makes it a scheme, or the text invalid.
        if (!isScheme(text.substr(0, colon))) {
            return std::nullopt;
        }
        reference.scheme = std::string(text.substr(0, colon));
        text = text.substr(colon + 1);
    }
    // An authority may follow a scheme or open a relative reference such as "//host/x".
    if (text.starts_with("//")) {
        std::size_t end = text.find('/', 2);
        std::string host;
        if (!validAuthority(text.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2),
                            host)) {
            return std::nullopt;
        }
        reference.host = std::move(host);
        // The path keeps its leading '/' and is empty when the authority runs to the end.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    if (!allowed(text, ":@/")) {
        return std::nullopt;
    }
    // Only the path is decoded; scheme, host, query and fragment stay as written.
    reference.path = percentDecoded(text);
    return reference;
}

}  // namespace quorvane
