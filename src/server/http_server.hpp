// The network side of `serve`: Boost.Beast over Asio, HTTP/1.1 plain or over TLS, asynchronous
// and bounded (connections, header and body sizes, read, idle and write time-outs). Answers are
// made by server/routes.hpp on a pool of threads of their own, so a store that blocks never
// holds the network. Runs until SIGINT or SIGTERM, then lets the requests under way end.
#pragma once

#include "server/server_state.hpp"

namespace marlune::server {

// Listens as `state.settings` says and serves until told to stop; gives the exit status: 0
// after a stop (once the requests under way are answered, or the drain time has passed), 1
// when it could not start (the reason logged).
int serve(ServerState& state);

}  // namespace marlune::server
