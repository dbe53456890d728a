// A user's name: what the owner gives `user add`, and what a dashboard URL names. Kept to
// letters, digits, ".", "_" and "-" (at most 64), so it needs no escaping in a path, a query,
// HTML or a log line.
#pragma once

#include <algorithm>
#include <string_view>

namespace marlune::server {

inline constexpr std::size_t kLongestUserName = 64;

inline bool is_user_name(std::string_view name) {
  return !name.empty() && name.size() <= kLongestUserName &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
         });
}

}  // namespace marlune::server
