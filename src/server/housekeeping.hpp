// What `serve` does beside the requests, on a thread of its own: it publishes the store's
// catalogue whenever its version changes, and sweeps the expired codes out of the store. No
// fault of the store or of the catalogue directory ends it: each is logged once, when its reason
// first shows or changes, and once more when it is over, while the server goes on serving the
// last catalogue it built.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "server/server_state.hpp"

namespace marlune::server {

// The housekeeping thread and what stops it.
struct Housekeeper {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
};

// Puts the store's catalogue in service when its version differs from the one served. When it
// cannot be read or built (or its work throws), the one served stays, and the reason goes into
// `state.catalogue.failure` until the newest is served; a new reason is logged.
void refresh_catalogue(ServerState& state);

// Removes the expired codes from the store. A failure is logged when its reason differs from
// `last_failure`, which then holds it; a sweep that succeeds empties it.
void sweep_expired_codes(ServerState& state, std::string& last_failure);

// Starts the housekeeping of `state` on `keeper`'s thread.
void start_housekeeping(ServerState& state, Housekeeper& keeper);

// Stops it and waits for its thread to end.
void stop_housekeeping(Housekeeper& keeper);

}  // namespace marlune::server
