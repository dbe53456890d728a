// The two bodies a phone posts, for the tests that play a phone against the server: written by
// the service's own writer, so they are byte for byte what the phone sends.
#pragma once

#include <string>

namespace marlune::test {

// The key exchange's body for `key`.
std::string key_body(const std::string& key);

// The report of `music` (video identifier "v1", time 1700000000) with `code`; `resetstatus` is
// "true" when it opens a new listening session.
std::string report_body(const std::string& code, const std::string& music = "clair",
                        const std::string& resetstatus = "true");

}  // namespace marlune::test
