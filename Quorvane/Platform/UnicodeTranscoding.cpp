/*
 * Converts between UTF-8 and UTF-16 stored as big-endian byte pairs, and checks UTF-8, all through
 * one decoder that rejects truncated sequences, stray continuation bytes, overlong forms,
 * surrogates and values above U+10FFFF. appendUtf8 is the one encoder, used by the UTF-16 reader
 * and by callers building text from scalars. Both append functions add to the end of `out`; the
 * UTF-8 to UTF-16 one takes back what it added when it fails.
 */
#include "Platform/UnicodeTranscoding.hpp"

#include <cstdint>

namespace quorvane {

namespace {

// Decodes one scalar at `i`; -1 when ill-formed. Advances `i` past it.
std::int32_t decodeUtf8(std::string_view text, std::size_t& i) {
    // Callers ensure `i` is below text.size() before calling.
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length;
    std::uint32_t scalar;
    std::uint32_t minimum;
    // The lead byte's high bits give the length; continuation bytes (0x80 to 0xBF) and 0xF8 and
    // above fall through to -1.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, scalar = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, scalar = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, scalar = lead & 0x07, minimum = 0x10000;
    } else {
        return -1;
    }
    // Checked before any continuation byte is read, so a sequence cut off by the end fails without
    // reading past it.
    if (text.size() - i < length) {
        return -1;
    }
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) {
            return -1;
        }
        scalar = (scalar << 6) | (next & 0x3F);
    }
    // `minimum` rejects overlong forms: 0xC0 0x80 decodes to 0, below 0x80, and fails.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        return -1;
    }
    // `i` moves only on success; on -1 it is left at the bad byte.
    i += length;
    return static_cast<std::int32_t>(scalar);
}

void appendUnit(std::uint32_t unit, std::string& out) {
    out += static_cast<char>(unit >> 8);
    out += static_cast<char>(unit & 0xFF);
}

}  // namespace

// Writes one to four bytes by size: 0xE9 becomes 0xC3 0xA9, from 0xC0 | (0xE9 >> 6) and 0x80 |
// (0xE9 & 0x3F).
void appendUtf8(std::uint32_t scalar, std::string& out) {
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII bytes are passed over without the decoder.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
        } else if (decodeUtf8(text, i) < 0) {
            return false;
        }
    }
    return true;
}

// `unitCount` counts two-byte units, so `units` must hold twice that many bytes. On false, what
// was appended before the bad unit stays in `out`.
bool appendUtf16BigEndianAsUtf8(const unsigned char* units, std::size_t unitCount, std::string& out) {
    out.reserve(out.size() + unitCount * 3);
    for (std::size_t i = 0; i < unitCount; ++i) {
        std::uint32_t unit = (static_cast<std::uint32_t>(units[2 * i]) << 8) | units[2 * i + 1];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate as the last unit has no low half to pair with.
            if (i + 1 >= unitCount) {
                return false;
            }
            std::uint32_t low = (static_cast<std::uint32_t>(units[2 * i + 2]) << 8) | units[2 * i + 3];
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            appendUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A low surrogate without a high one before it.
            return false;
        } else {
            appendUtf8(unit, out);
        }
    }
    return true;
}

// Returns the number of UTF-16 units written, so 0 for empty text as well as for ill-formed text.
std::size_t appendUtf8AsUtf16BigEndian(std::string_view text, std::string& out) {
    const std::size_t start = out.size();
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::int32_t scalar = decodeUtf8(text, i);
        if (scalar < 0) {
            // Ill-formed input leaves `out` as it was before the call.
            out.resize(start);
            return 0;
        }
        if (scalar >= 0x10000) {
            // 0x1F600 becomes 0xD83D and 0xDE00: the offset 0xF600 splits into 0x3D above its low
            // ten bits and 0x200 within them.
            std::uint32_t offset = static_cast<std::uint32_t>(scalar) - 0x10000;
            appendUnit(0xD800 + (offset >> 10), out);
            appendUnit(0xDC00 + (offset & 0x3FF), out);
            units += 2;
        } else {
            appendUnit(static_cast<std::uint32_t>(scalar), out);
            ++units;
        }
    }
    return units;
}

}  // namespace quorvane
