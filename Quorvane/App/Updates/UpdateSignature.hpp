#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The raw 32-byte Ed25519 public key in base64 text, or nothing when the text
// is not strict base64 of exactly 32 bytes.
std::optional<std::string> decodeEd25519PublicKey(std::string_view base64);

// Whether `signatureBase64` is a valid Ed25519 signature by `publicKey` (raw,
// 32 bytes) over `message`, checked in one shot.
bool verifyEd25519(std::string_view publicKey, std::string_view signatureBase64, std::string_view message);

}  // namespace quorvane
