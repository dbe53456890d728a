// The service's fatal ends. Each is thrown after its message has been printed; `main` prints
// nothing more and returns 1. NoWorkingDirectory is caught where the loop can go on without the
// directory (the key exchange, the catalogue's download); everywhere else both reach `main`.
#pragma once

namespace marlune {

// Start-up found no key file, or the catalogue could not be downloaded.
struct FatalEnd {};

// No working directory could be found or made. A type of its own, because the status client
// catches this one failure and lets the service go on.
struct NoWorkingDirectory : FatalEnd {};

}  // namespace marlune
