#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "Join/SharedText.hpp"
#include "Platform/Text.hpp"

namespace quorvane {

// Hashing and equality of texts as keys: canonically equivalent texts (composed
// and decomposed "é") are one key. ASCII keys, the common case, hash their bytes
// without normalising.
struct TextKeyHash {
    using is_transparent = void;
    // Its bits are well mixed, so the tables use them as they are.
    using is_avalanching = std::true_type;
    std::size_t operator()(std::string_view text) const;
};

struct TextKeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return textEquals(a, b); }
};

// Open-addressing tables: the join fills maps of a hundred thousand ids on
// every call, where a node per entry costs more than the rest of the work.
// References into them do not survive an insertion.
template <typename Value>
using TextMap = boost::unordered_flat_map<std::string, Value, TextKeyHash, TextKeyEqual>;
using TextSet = boost::unordered_flat_set<std::string, TextKeyHash, TextKeyEqual>;

// Keys that share the joined records' texts.
template <typename Value>
using SharedTextMap = boost::unordered_flat_map<SharedText, Value, TextKeyHash, TextKeyEqual>;

// Keys that view texts owned elsewhere (a parsed document that outlives the map).
template <typename Value>
using TextViewMap = boost::unordered_flat_map<std::string_view, Value, TextKeyHash, TextKeyEqual>;
using TextViewSet = boost::unordered_flat_set<std::string_view, TextKeyHash, TextKeyEqual>;

}  // namespace quorvane
