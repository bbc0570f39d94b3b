#include "Join/NameCollator.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <vector>

namespace quorvane {

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::unique_ptr<icu::Collator> openCollator(const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !collator) {
        return nullptr;
    }
    // Secondary strength ignores case but keeps accents.
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
    if (U_FAILURE(status)) {
        return nullptr;
    }
    return collator;
}

// Whether the collator orders names without regard to case. The POSIX locale,
// which ICU takes as the default when LANG is C, C.UTF-8, POSIX or unset,
// orders by code point, case first ("Zeta" before "alpha"); names never do.
bool ignoresCase(const icu::Collator& collator) {
    UErrorCode status = U_ZERO_ERROR;
    return collator.compare(icu::UnicodeString(u"a"), icu::UnicodeString(u"A"), status) == UCOL_EQUAL &&
           collator.compare(icu::UnicodeString(u"a"), icu::UnicodeString(u"Z"), status) == UCOL_LESS &&
           U_SUCCESS(status);
}

}  // namespace

struct NameCollator::Impl {
    // Nothing only when the collation data cannot be loaded at all; then names
    // compare by case folding alone.
    std::unique_ptr<icu::Collator> collator;
};

NameCollator::NameCollator(const std::string& locale) : impl_(std::make_unique<Impl>()) {
    const icu::Locale wanted = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
    impl_->collator = wanted.isBogus() ? nullptr : openCollator(wanted);
    if (impl_->collator && !ignoresCase(*impl_->collator)) {
        impl_->collator.reset();
    }
    if (!impl_->collator) {
        impl_->collator = openCollator(icu::Locale::getRoot());
    }
}

NameCollator::~NameCollator() = default;

int NameCollator::compare(std::string_view a, std::string_view b) const {
    if (impl_->collator) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult result =
            impl_->collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                         icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
        if (U_SUCCESS(status)) {
            return static_cast<int>(result);
        }
    }
    return unicode(a).caseCompare(unicode(b), U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER);
}

std::string NameCollator::sortKey(std::string_view name) const {
    const icu::UnicodeString text = unicode(name);
    if (impl_->collator) {
        std::vector<uint8_t> key(64);
        int32_t length = impl_->collator->getSortKey(text, key.data(), static_cast<int32_t>(key.size()));
        if (length > static_cast<int32_t>(key.size())) {
            key.resize(static_cast<std::size_t>(length));
            length = impl_->collator->getSortKey(text, key.data(), length);
        }
        if (length > 0) {
            // The key ends with a zero byte that takes no part in the order.
            return std::string(reinterpret_cast<const char*>(key.data()),
                               static_cast<std::size_t>(length - 1));
        }
    }
    icu::UnicodeString folded = text;
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    std::string key;
    folded.toUTF8String(key);
    return key;
}

}  // namespace quorvane
