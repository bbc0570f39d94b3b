#include "Platform/FileNames.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace quorvane {

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * SHA256_DIGEST_LENGTH);
    for (unsigned char byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0xF];
    }
    return text;
}

std::string boundedDerivedName(std::string_view prefix, std::string_view name, std::string_view suffix) {
    std::string derived(prefix);
    if (prefix.size() + name.size() + suffix.size() <= kMaxFileNameBytes) {
        derived += name;
        derived += suffix;
        return derived;
    }
    const std::string digest = sha256Hex(name);
    const std::size_t fixed = prefix.size() + 1 + digest.size() + suffix.size();
    std::size_t kept = fixed < kMaxFileNameBytes ? std::min(name.size(), kMaxFileNameBytes - fixed) : 0;
    // Never end inside a character: back off over continuation bytes.
    while (kept > 0 && kept < name.size() && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) {
        --kept;
    }
    derived += name.substr(0, kept);
    derived += '~';
    derived += digest;
    derived += suffix;
    return derived;
}

}  // namespace quorvane
