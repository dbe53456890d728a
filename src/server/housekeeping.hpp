// What `serve` does beside the requests, on a thread of its own: it publishes the store's
// catalogue whenever its version changes, and sweeps the expired codes out of the store.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/routes.hpp"

namespace marlune::server {

// The housekeeping thread and what stops it.
struct Housekeeper {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
};

// Puts the store's catalogue in service when its version differs from the one served; false
// (after a log line) when it could not be read or built.
bool refresh_catalogue(ServerState& state);

// Starts the housekeeping of `state` on `keeper`'s thread.
void start_housekeeping(ServerState& state, Housekeeper& keeper);

// Stops it and waits for its thread to end.
void stop_housekeeping(Housekeeper& keeper);

}  // namespace marlune::server
