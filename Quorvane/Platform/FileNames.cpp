#include "Platform/FileNames.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "Platform/Log.hpp"

namespace quorvane {

namespace {

// OpenSSL's digests, loaded when one is first needed: the extension, started
// by the browser for each one-shot message, mostly never derives a long name,
// and loading libcrypto would be most of its start. The declarations come
// from OpenSSL's headers; the calls go through these pointers.
#define QUORVANE_OPENSSL_NAME2(name) #name
#define QUORVANE_OPENSSL_NAME(name) QUORVANE_OPENSSL_NAME2(name)
struct Digests {
    decltype(&::EVP_sha256) sha256 = nullptr;
    decltype(&::EVP_Digest) digest = nullptr;

    static const Digests& get() {
        static const Digests digests = load();
        return digests;
    }

  private:
    static Digests load() {
        const char* soname = "libcrypto.so." QUORVANE_OPENSSL_NAME(OPENSSL_SHLIB_VERSION);
        // Never unloaded: it lives as long as the process.
        void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        Digests d;
        if (handle != nullptr) {
            d.sha256 = reinterpret_cast<decltype(d.sha256)>(::dlsym(handle, "EVP_sha256"));
            d.digest = reinterpret_cast<decltype(d.digest)>(::dlsym(handle, "EVP_Digest"));
        }
        if (d.sha256 == nullptr || d.digest == nullptr) {
            // Both processes must derive the same name from the same file: one
            // that went on with another digest would miss the other's lock
            // files, so it stops before touching anything.
            const char* reason = ::dlerror();
            Logger("Digest").fault("Cannot load SHA-256 from {}: {}", soname,
                                   reason != nullptr ? reason : "not found");
            std::abort();
        }
        return d;
    }
};
#undef QUORVANE_OPENSSL_NAME
#undef QUORVANE_OPENSSL_NAME2

constexpr std::size_t kSha256Bytes = 32;

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    const Digests& openssl = Digests::get();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (openssl.digest(bytes.data(), bytes.size(), digest, &length, openssl.sha256(), nullptr) != 1 ||
        length != kSha256Bytes) {
        // Only an allocation inside OpenSSL can fail here.
        throw std::bad_alloc();
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * kSha256Bytes);
    for (unsigned int i = 0; i < length; ++i) {
        const unsigned char byte = digest[i];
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

std::optional<std::string_view> shortenedNameDigest(std::string_view derived, std::size_t suffixSize) {
    constexpr std::size_t kDigestLength = 2 * kSha256Bytes;
    if (derived.size() < suffixSize + 1 + kDigestLength) {
        return std::nullopt;
    }
    derived.remove_suffix(suffixSize);
    const std::string_view digest = derived.substr(derived.size() - kDigestLength);
    const bool hexadecimal = std::all_of(digest.begin(), digest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!hexadecimal || derived[derived.size() - kDigestLength - 1] != '~') {
        return std::nullopt;
    }
    return digest;
}

}  // namespace quorvane
