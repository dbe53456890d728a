// UTF-8 as the service reads it: strict validation (the dump and the key file), decoding one
// character at a time (the JSON writer), and lossy decoding that puts U+FFFD in place of every
// ill-formed sequence (server answers). Ill-formed means outside Unicode's well-formed table:
// overlong forms, surrogates and values above U+10FFFF are all rejected.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace marlune {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One step of decoding at the start of `bytes`. When `valid` is false, `length` is the length of
// the ill-formed sequence's maximal subpart (at least 1), the unit that one U+FFFD replaces.
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
};

// `bytes` must not be empty.
Utf8Step decode_utf8_step(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing each ill-formed sequence with U+FFFD; the result is valid UTF-8.
std::string replace_invalid_utf8(std::string_view bytes);

// The number of code points in `text`, which must be valid UTF-8.
std::size_t count_code_points(std::string_view text);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace marlune
