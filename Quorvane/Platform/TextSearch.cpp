#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Text.hpp"

// Apart from Text.cpp on purpose: case mapping, white space and cluster
// boundaries link ICU directly, and only the popover's search needs them, so
// the extension, which opens ICU lazily, never pulls this object in.

namespace quorvane {

namespace {

void lowercaseAscii(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

// The code point ending just before `end` and where it starts; U+FFFD for
// ill-formed bytes.
UChar32 codePointBefore(std::string_view text, std::size_t end, std::size_t& start) {
    std::size_t begin = end - 1;
    while (begin > 0 && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
        --begin;
    }
    start = begin;
    int32_t offset = static_cast<int32_t>(begin);
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(end), c);
    if (c < 0 || static_cast<std::size_t>(offset) != end) {
        start = end - 1;
        return 0xFFFD;
    }
    return c;
}

}  // namespace

bool isGraphemeBoundary(std::string_view text, std::size_t offset) {
    if (offset == 0 || offset >= text.size()) {
        return true;
    }
    const auto before = static_cast<unsigned char>(text[offset - 1]);
    const auto after = static_cast<unsigned char>(text[offset]);
    if (before < 0x80 && after < 0x80) {
        // Between two ASCII characters only CR LF is one cluster.
        return !(before == '\r' && after == '\n');
    }
    // With ASCII on one side, of the cluster rules only those about the other
    // character can hold the two together: the search asks here at every match
    // in a text that is not ASCII, and the iterator costs far more.
    if (before < 0x80) {
        if (before < 0x20 || before == 0x7F) {
            return true;  // nothing follows a control, CR or LF in its cluster but LF after CR
        }
        int32_t end = static_cast<int32_t>(offset);
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), end, static_cast<int32_t>(text.size()), c);
        if (c >= 0) {
            const auto kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
            return kind != U_GCB_EXTEND && kind != U_GCB_ZWJ && kind != U_GCB_SPACING_MARK;
        }
    } else if (after < 0x80) {
        std::size_t start = 0;
        const UChar32 c = codePointBefore(text, offset, start);
        if (c != 0xFFFD) {
            // Only a prepended mark holds on to what follows, and not to a control.
            const bool control = after < 0x20 || after == 0x7F;
            return control || u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) != U_GCB_PREPEND;
        }
    }
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    if (!iterator) {
        return true;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        return true;
    }
    iterator->setText(utext, status);
    const bool boundary = U_FAILURE(status) || iterator->isBoundary(static_cast<int32_t>(offset));
    utext_close(utext);
    return boundary;
}

std::string lowercased(std::string_view text) {
    std::string result(text);
    if (isAscii(text) || !isWellFormedUtf8(text)) {
        lowercaseAscii(result);
        return result;
    }
    // On the UTF-8 bytes as they are: the search prepares every name and URL
    // that is not ASCII with this, and a round trip through UTF-16 would cost
    // more than the mapping.
    struct CaseMapClose {
        void operator()(UCaseMap* map) const { ucasemap_close(map); }
    };
    thread_local const std::unique_ptr<UCaseMap, CaseMapClose> rootCaseMap = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, CaseMapClose> map(ucasemap_open("", 0, &status));
        return U_SUCCESS(status) ? std::move(map) : nullptr;
    }();
    UErrorCode status = U_ZERO_ERROR;
    if (rootCaseMap && text.size() < static_cast<std::size_t>(INT32_MAX / 4)) {
        // A lowercase mapping seldom lengthens a text; one that does is measured and redone.
        result.resize(text.size() + text.size() / 2 + 8);
        for (int attempt = 0; attempt < 2; ++attempt) {
            status = U_ZERO_ERROR;
            const int32_t length =
                ucasemap_utf8ToLower(rootCaseMap.get(), result.data(), static_cast<int32_t>(result.size()),
                                     text.data(), static_cast<int32_t>(text.size()), &status);
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                result.resize(static_cast<std::size_t>(length));
                continue;
            }
            result.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
            break;
        }
    }
    if (!rootCaseMap || U_FAILURE(status)) {
        icu::UnicodeString source =
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
        source.toLower(icu::Locale::getRoot());
        result.clear();
        source.toUTF8String(result);
    }
    status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) {
        return canonicalForm(result);
    }
    const icu::StringPiece lowered(result.data(), static_cast<int32_t>(result.size()));
    if (nfc->isNormalizedUTF8(lowered, status) && U_SUCCESS(status)) {
        return result;
    }
    status = U_ZERO_ERROR;
    std::string normalized;
    icu::StringByteSink<std::string> sink(&normalized, static_cast<int32_t>(result.size()));
    nfc->normalizeUTF8(0, lowered, sink, nullptr, status);
    return U_SUCCESS(status) ? normalized : canonicalForm(result);
}

std::string_view trimmedWhiteSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto byte = static_cast<unsigned char>(text[begin]);
        if (byte < 0x80) {
            if (!u_isUWhiteSpace(byte)) {
                break;
            }
            ++begin;
            continue;
        }
        int32_t offset = static_cast<int32_t>(begin);
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        begin = static_cast<std::size_t>(offset);
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = 0;
        const UChar32 c = codePointBefore(text, end, start);
        if (!u_isUWhiteSpace(c) || c == 0xFFFD) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool containsWholeClusters(std::string_view text, std::string_view needle) {
    if (needle.empty()) {
        return true;
    }
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        if (isGraphemeBoundary(text, at) && isGraphemeBoundary(text, at + needle.size())) {
            return true;
        }
    }
    return false;
}

}  // namespace quorvane
