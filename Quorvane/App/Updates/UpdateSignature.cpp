/*
 * Checks update signatures with OpenSSL's Ed25519. Keys and signatures arrive as base64, are
 * decoded and length-checked, and one verify call runs over the whole message.
 */
#include "App/Updates/UpdateSignature.hpp"

#include <openssl/evp.h>

#include <memory>

#include "Join/FaviconStore.hpp"

namespace quorvane {

namespace {
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
}  // namespace

std::optional<std::string> decodeEd25519PublicKey(std::string_view base64) {
    auto key = FaviconStore::decodeBase64(base64);
    if (!key || key->size() != kKeyBytes) {
        return std::nullopt;
    }
    return key;
}

bool verifyEd25519(std::string_view publicKey, std::string_view signatureBase64, std::string_view message) {
    auto signature = FaviconStore::decodeBase64(signatureBase64);
    // Wrong sizes fail before OpenSSL sees them: the key must be 32 raw bytes and the signature
    // must decode to 64.
    if (publicKey.size() != kKeyBytes || !signature || signature->size() != kSignatureBytes) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.data()),
                                    publicKey.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest is null because Ed25519 hashes internally and supports only the one-shot
    // EVP_DigestVerify, not update calls; any allocation or init failure counts as not verified.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                            signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace quorvane
