// The wire between the phone and the status server, defined once for both ends and their tests:
// the endpoints' paths and the member names of the two bodies the phone posts, the key
// exchange's and the report's (the report's in the order the phone writes them). Plain character
// arrays, so that each passes as a string_view, a std::string or a C string alike.
#pragma once

namespace marlune::wire {

inline constexpr char kVerifyKeyPath[] = "/verifykey";
inline constexpr char kReportPath[] = "/musicstatus.html";
inline constexpr char kCataloguePath[] = "/assets/marlune/music.db";

// The key exchange's body: {"key": K}.
inline constexpr char kKey[] = "key";

// The report's body, in this order.
inline constexpr char kMusic[] = "music";
inline constexpr char kTime[] = "time";
inline constexpr char kVideoId[] = "videoid";
inline constexpr char kVerificationCode[] = "verificationcode";
inline constexpr char kResetStatus[] = "resetstatus";

}  // namespace marlune::wire
