// The status server client: exchanges the user's key for a verification code and posts the
// now-playing status, at the server named by MSSERVER. Keeps no state between calls; the key
// and the verification code are secrets and are never printed or written anywhere. Each
// exchange has the HTTP client's total time-out (90 s by default, HttpSettings::total_timeout);
// the answer to the key is kept up to 64 KiB, the answer to a report is dropped as it arrives
// and fails the report past 1 MiB.
#pragma once

#include <optional>
#include <string>

#include "net/https_client.hpp"
#include "status/status_report.hpp"

namespace marlune {

// A fresh 64-character verification code for the key in key.txt, or none. Prints exactly one
// of "Key not exist", "Can't reach the server.", "Verification failed", "Verification success"
// and "Unexpected response", after the messages of a working directory that cannot be found or
// made; a failure also writes its reason to standard error. Never throws.
std::optional<std::string> get_verification_code(const HttpSettings& settings);

// Posts one status report (its body by write_status_report; the caller reads the time); true
// once the server's final answer has arrived, whatever its status, within its bound
// (kReportAnswerLimit).
// False, with nothing sent, when MSSERVER is unusable or a value cannot be written as JSON (a
// text that is not UTF-8, an infinite or not-a-number id); false when the exchange fails.
// Prints nothing on standard output; a failure writes its reason to standard error.
bool send_status(const StatusReport& report, const HttpSettings& settings);

}  // namespace marlune
