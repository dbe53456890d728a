// Letter case of ASCII text, for the protocol names that match in any case (URL schemes, header
// parameters, charset names), whatever the C library's locale says.
#pragma once

#include <algorithm>
#include <string_view>

namespace marlune {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace marlune
