#pragma once

// JSON strings longer than the JSON parser's own 4 KiB buffer, each with the
// places where a piece of a streamed read may end in it: before, inside and
// after its first escapes and characters. Whatever reads a file in pieces
// must read them as a parse of the whole text does.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json.hpp"

namespace quorvane::testing {

// The piece size the streamed reads ship with, and a smaller one that is
// still larger than the parser's buffer.
inline constexpr std::size_t kSmallPieceSize = 5000;
inline constexpr std::size_t kPieceSizesOverTheParserBuffer[] = {kJsonPieceSize, kSmallPieceSize};

struct CutString {
    std::string name;
    // The string's JSON text between its quotes.
    std::string body;
    // How many bytes of `body` come before the end of the piece.
    std::size_t cut;
};

// Each kind of text at the start of a string, then more than 4 KiB of text
// that unescapes to as many bytes, cut at every byte of the start and of the
// first character after it.
inline std::vector<CutString> cutStrings() {
    struct Kind {
        const char* name;
        // Where the cuts lie.
        std::string_view start;
        // Repeated after it.
        std::string_view unit;
    };
    static constexpr Kind kinds[] = {
        {"plain", "ab", "a"},
        {"escapes", R"(\"\\\n\/\u0041)", "a"},
        {"\\u escape of two bytes", R"(\u00e9)", "a"},
        {"\\u escape of three bytes", R"(\u65e5)", "a"},
        {"surrogate pair", R"(\ud83d\ude00)", "a"},
        {"two-byte UTF-8", "\u00e9", "a"},
        {"three-byte UTF-8", "\u65e5", "a"},
        {"four-byte UTF-8", "\U0001F600", "a"},
        {"two-byte UTF-8 repeated", "\u00e9", "\u00e9"},
        {"three-byte UTF-8 repeated", "\u65e5", "\u65e5"},
        {"four-byte UTF-8 repeated", "\U0001F600", "\U0001F600"},
        {"two-byte UTF-8 repeated after an escape", "\\\"x\u00e9", "\u00e9"},
        {"three-byte UTF-8 repeated after an escape", "\\\"x\u65e5", "\u65e5"},
        {"four-byte UTF-8 repeated after an escape", "\\\"x\U0001F600", "\U0001F600"},
    };
    std::vector<CutString> strings;
    for (const Kind& kind : kinds) {
        std::string body(kind.start);
        while (body.size() < 6000) {
            body += kind.unit;
        }
        for (std::size_t cut = 0; cut <= kind.start.size() + kind.unit.size(); ++cut) {
            strings.push_back(
                {std::string(kind.name) + " cut after " + std::to_string(cut) + " bytes", body, cut});
        }
    }
    return strings;
}

// `before`, white space, the string and `after`: the white space as long as
// puts the end of a piece that starts at byte `pieceStart` of the text, and
// is `pieceSize` long, `string.cut` bytes into the string.
inline std::string placeCutString(std::string_view before, std::size_t pieceStart, std::size_t pieceSize,
                                  const CutString& string, std::string_view after) {
    const std::size_t bodyStart = pieceStart + pieceSize - string.cut;
    std::string text(before);
    text.append(bodyStart - before.size() - 1, ' ');
    text += '"';
    text += string.body;
    text += '"';
    text += after;
    return text;
}

}  // namespace quorvane::testing
