#include "Platform/Text.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

namespace quorvane {

bool isAscii(std::string_view text) {
    // Eight bytes at a time: hashing ids and reading property-list texts ask it for every text.
    std::uint64_t bits = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        bits |= word;
    }
    for (; i < text.size(); ++i) {
        bits |= static_cast<unsigned char>(text[i]);
    }
    return (bits & 0x8080808080808080ULL) == 0;
}

bool isWellFormedUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
            high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (text.size() - i < length) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

namespace {

// The normalizer of ICU's common library, loaded when a text that is not
// ASCII first needs it: the extension, started by the browser for each
// one-shot message, mostly never does. ICU's entry points carry its version
// in their names; its headers say which.
#define QUORVANE_ICU_NAME2(name) #name
#define QUORVANE_ICU_NAME(name) QUORVANE_ICU_NAME2(name)
struct Normalizer {
    decltype(&::unorm2_getNFCInstance) getNFCInstance = nullptr;
    decltype(&::unorm2_isNormalized) isNormalized = nullptr;
    decltype(&::unorm2_normalize) normalize = nullptr;
    decltype(&::u_strFromUTF8WithSub) fromUtf8 = nullptr;
    decltype(&::u_strToUTF8) toUtf8 = nullptr;
    const UNormalizer2* nfc = nullptr;

    // Nothing when ICU cannot be loaded; texts then stay as they are.
    static const Normalizer* get() {
        static const Normalizer* normalizer = load();
        return normalizer;
    }

  private:
    static const Normalizer* load() {
        const std::string soname = "libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM);
        // Never unloaded: it lives as long as the process.
        void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return nullptr;
        }
        Normalizer n;
        n.getNFCInstance = reinterpret_cast<decltype(n.getNFCInstance)>(
            ::dlsym(handle, QUORVANE_ICU_NAME(unorm2_getNFCInstance)));
        n.isNormalized = reinterpret_cast<decltype(n.isNormalized)>(
            ::dlsym(handle, QUORVANE_ICU_NAME(unorm2_isNormalized)));
        n.normalize =
            reinterpret_cast<decltype(n.normalize)>(::dlsym(handle, QUORVANE_ICU_NAME(unorm2_normalize)));
        n.fromUtf8 =
            reinterpret_cast<decltype(n.fromUtf8)>(::dlsym(handle, QUORVANE_ICU_NAME(u_strFromUTF8WithSub)));
        n.toUtf8 = reinterpret_cast<decltype(n.toUtf8)>(::dlsym(handle, QUORVANE_ICU_NAME(u_strToUTF8)));
        if (!n.getNFCInstance || !n.isNormalized || !n.normalize || !n.fromUtf8 || !n.toUtf8) {
            return nullptr;
        }
        UErrorCode status = U_ZERO_ERROR;
        n.nfc = n.getNFCInstance(&status);
        if (U_FAILURE(status) || n.nfc == nullptr) {
            return nullptr;
        }
        return new Normalizer(n);
    }
};
#undef QUORVANE_ICU_NAME
#undef QUORVANE_ICU_NAME2

}  // namespace

std::string canonicalForm(std::string_view text) {
    if (isAscii(text)) {
        return std::string(text);
    }
    const Normalizer* icu = Normalizer::get();
    if (icu == nullptr || text.size() > static_cast<std::size_t>(INT32_MAX / 2)) {
        return std::string(text);
    }
    // UTF-16 takes at most one unit per byte of UTF-8; ill-formed bytes become U+FFFD.
    std::u16string source(text.size(), u'\0');
    int32_t sourceLength = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu->fromUtf8(reinterpret_cast<UChar*>(source.data()), static_cast<int32_t>(source.size()), &sourceLength,
                  text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    const auto* units = reinterpret_cast<const UChar*>(source.data());
    if (icu->isNormalized(icu->nfc, units, sourceLength, &status) && U_SUCCESS(status)) {
        return std::string(text);
    }
    // A composition never lengthens a text; a capacity that falls short is told and retried.
    std::u16string normalized(static_cast<std::size_t>(sourceLength) + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const int32_t length =
            icu->normalize(icu->nfc, units, sourceLength, reinterpret_cast<UChar*>(normalized.data()),
                           static_cast<int32_t>(normalized.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            normalized.assign(static_cast<std::size_t>(length), u'\0');
            continue;
        }
        if (U_FAILURE(status)) {
            return std::string(text);
        }
        normalized.resize(static_cast<std::size_t>(length));
        break;
    }
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    // UTF-8 takes at most three bytes per UTF-16 unit.
    std::string result(normalized.size() * 3, '\0');
    int32_t resultLength = 0;
    status = U_ZERO_ERROR;
    icu->toUtf8(result.data(), static_cast<int32_t>(result.size()), &resultLength,
                reinterpret_cast<const UChar*>(normalized.data()), static_cast<int32_t>(normalized.size()),
                &status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    result.resize(static_cast<std::size_t>(resultLength));
    return result;
}

bool textEquals(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    // Two different ASCII texts can never be canonically equivalent.
    if (isAscii(a) && isAscii(b)) {
        return false;
    }
    return canonicalForm(a) == canonicalForm(b);
}

CanonicalTextMatcher::CanonicalTextMatcher(std::string_view text)
    : text_(text), canonical_(canonicalForm(text)) {}

bool CanonicalTextMatcher::matches(std::string_view candidate) const {
    if (candidate == text_) {
        return true;
    }
    if (isAscii(candidate)) {
        return candidate == canonical_;
    }
    return canonicalForm(candidate) == canonical_;
}

}  // namespace quorvane

namespace quorvane {}  // namespace quorvane
