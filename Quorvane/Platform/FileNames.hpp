#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The longest name of one directory entry that the file systems we run on
// take, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// A name derived from a file's name (a temporary file beside it, a lock file
// for it) that is itself always a valid name: `prefix` + `name` + `suffix` when
// that fits in kMaxFileNameBytes; otherwise `prefix`, as much of the start of
// `name` as leaves room (never cutting a UTF-8 character), "~", the SHA-256 of
// the whole name in hexadecimal and `suffix`. Distinct names thus keep deriving
// distinct names, and a long one stays recognisable.
std::string boundedDerivedName(std::string_view prefix, std::string_view name, std::string_view suffix);

// The digest of the name that boundedDerivedName shortened into `derived`,
// whose last `suffixSize` bytes are the suffix, when `derived` has the form of
// a shortened name ("~" and 64 lowercase hexadecimal digits before the
// suffix). A name kept whole may have that form too.
std::optional<std::string_view> shortenedNameDigest(std::string_view derived, std::size_t suffixSize);

// The SHA-256 digest of `bytes` in lowercase hexadecimal (64 characters).
std::string sha256Hex(std::string_view bytes);

}  // namespace quorvane
