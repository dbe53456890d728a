// The status server's address: MSSERVER, its base URL, read anew at every use and never kept.
// The status client's endpoints and the catalogue's download from the status server are made
// here alike. A reason never shows MSSERVER's value: it may hold user-info.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace marlune {

// MSSERVER as it is now; none when it is unset.
std::optional<std::string> status_server_base();

// `base` with `path` appended as it is (nothing is added or taken away): the URL when that makes
// an absolute http or https URL, a scheme in any letter case with a host right after it. None,
// with the reason, for no base ("MSSERVER is not set") or any other value ("MSSERVER is not an
// absolute http or https URL"). The rest is the HTTP client's to parse, before any traffic.
Result<std::string> status_server_url(const std::optional<std::string>& base,
                                      std::string_view path);

// True when `url` opens with "https://", in any letter case.
bool is_https_url(std::string_view url);

}  // namespace marlune
