// Keys and verification codes: made from OpenSSL's CSPRNG and kept by the store only as SHA-256
// hashes, so a copy of the database gives no key or code that works. A key is looked up by its
// hash, never compared in clear, so no comparison can leak its bytes through timing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/store.hpp"

namespace marlune::server {

// Random bytes in a key; base64url of them without padding is the key's text (43 characters).
inline constexpr std::size_t kKeyBytes = 32;
// A verification code's length, the phone's 64 characters.
inline constexpr std::size_t kCodeLength = 64;
// The characters of a code.
inline constexpr std::string_view kCodeAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A new key's text, or none when the CSPRNG failed.
std::optional<std::string> new_key();

// A new code: kCodeLength characters of kCodeAlphabet, each as likely as any other; none when the
// CSPRNG failed.
std::optional<std::string> new_code();

// The key in the text of the phone's key.txt: ASCII white space at either end (a final line feed
// above all) and a leading byte-order mark are not part of it.
std::string_view trimmed_key(std::string_view key_text);

// Lower-case hexadecimal SHA-256 of `secret`. One round of SHA-256 is sound here: keys and codes
// are 256 and about 381 bits of CSPRNG output, far beyond any guessing, so a slow password hash
// would add cost and no safety.
SecretHash hash_secret(std::string_view secret);

// True when `code` has the form of a code: kCodeLength characters of kCodeAlphabet.
bool looks_like_code(std::string_view code);

}  // namespace marlune::server
