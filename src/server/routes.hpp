// What the server answers, request by request, over plain records so that the network layer
// (server/http_server.cpp) knows no path: the phones' two POSTs, the catalogue download, the
// dashboard's JSON under /api/, /healthz and /metrics, and which answers need the store. Every
// refusal has its status and stores nothing; no answer or log line holds a key, a code or a hash.
#pragma once

#include <optional>

#include "server/http_message.hpp"
#include "server/server_state.hpp"

namespace marlune::server {

// The answer to `request`; a HEAD is answered as its GET, whose body the network layer then
// leaves out.
HttpReply answer(ServerState& state, const HttpRequest& request);

// The answer to `request` when it needs no store (the page and its files, the catalogue, the
// badge's refusals, /healthz, /metrics, 404s and 405s), so that the network makes it at once;
// none when it reads or writes the store, for answer() on the store's threads.
std::optional<HttpReply> answer_in_memory(ServerState& state, const HttpRequest& request);

}  // namespace marlune::server
