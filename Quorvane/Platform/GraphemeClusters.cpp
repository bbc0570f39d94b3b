#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstdint>

#include "Platform/Text.hpp"

// Apart from Text.cpp on purpose: the break iterator links ICU directly, and
// only the desktop-search indexing needs it, so the extension, which opens
// ICU lazily, never pulls this object in.

namespace quorvane {

void forEachGraphemeCluster(std::string_view text,
                            const std::function<void(std::string_view cluster)>& visit) {
    // Plain ASCII without a CR LF pair is one character per byte; most
    // bookmark texts are, and ICU's iterator costs far more than this loop.
    if (isAscii(text) && text.find('\r') == std::string_view::npos) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            visit(text.substr(i, 1));
        }
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
    if (U_SUCCESS(status)) {
        ubrk_setUText(breaks, utext, &status);
    }
    if (U_FAILURE(status)) {
        ubrk_close(breaks);
        utext_close(utext);
        visit(text);
        return;
    }
    // With UTF-8 text the iterator's positions are byte offsets.
    int32_t start = ubrk_first(breaks);
    for (int32_t end = ubrk_next(breaks); end != UBRK_DONE; start = end, end = ubrk_next(breaks)) {
        visit(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    ubrk_close(breaks);
    utext_close(utext);
}

std::size_t graphemeCount(std::string_view text) {
    if (isAscii(text)) {
        // Between two ASCII characters only CR LF stays one cluster.
        std::size_t pairs = 0;
        for (std::size_t at = text.find("\r\n"); at != std::string_view::npos;
             at = text.find("\r\n", at + 2)) {
            ++pairs;
        }
        return text.size() - pairs;
    }
    std::size_t count = 0;
    forEachGraphemeCluster(text, [&count](std::string_view) { ++count; });
    return count;
}

}  // namespace quorvane
