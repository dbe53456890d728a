// The wire between the phone and the status server, defined once for both ends and their tests:
// the endpoints' paths and the member names of the two bodies the phone posts, the key
// exchange's and the report's (the report's in the order the phone writes them).
#pragma once

#include <string_view>

namespace marlune::wire {

inline constexpr std::string_view kVerifyKeyPath = "/verifykey";
inline constexpr std::string_view kReportPath = "/musicstatus.html";
inline constexpr std::string_view kCataloguePath = "/assets/marlune/music.db";

// The key exchange's body: {"key": K}.
inline constexpr std::string_view kKey = "key";

// The report's body, in this order.
inline constexpr std::string_view kMusic = "music";
inline constexpr std::string_view kTime = "time";
inline constexpr std::string_view kVideoId = "videoid";
inline constexpr std::string_view kVerificationCode = "verificationcode";
inline constexpr std::string_view kResetStatus = "resetstatus";

}  // namespace marlune::wire
