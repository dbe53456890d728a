// The service's fatal ends. Each is thrown after its message has been printed and unwinds to
// `main`, which prints nothing more and returns 1. Nothing else throws across a unit boundary.
#pragma once

namespace marlune {

// Start-up found no key file, or the catalogue could not be downloaded.
struct FatalEnd {};

// No working directory could be found or made. A type of its own, because the status client
// catches this one failure and lets the service go on.
struct NoWorkingDirectory : FatalEnd {};

}  // namespace marlune
