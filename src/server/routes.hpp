// What the server answers, request by request, over plain records so that the network layer
// (server/http_server.cpp) knows no path: the phones' two POSTs, the catalogue download, the
// dashboard's JSON under /api/, /healthz and /metrics, and which answers need the store. Every
// refusal has its status and stores nothing; no answer or log line holds a key, a code or a hash.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/catalogue_file.hpp"
#include "server/metrics.hpp"
#include "server/rate_limiter.hpp"
#include "server/settings.hpp"
#include "server/store.hpp"

namespace marlune::server {

// The catalogue now served; replaced whole when the store's version changes.
struct CataloguePublisher {
  std::mutex mutex;
  std::shared_ptr<const PublishedCatalogue> current;  // none before the first import
  // Why the store's newest catalogue is not the one served (it could not be read or built);
  // empty while the newest is served, or before the first import.
  std::string failure;
};

// Everything the answers share, for the server's whole run.
struct ServerState {
  Store store;
  ServerSettings settings;
  Metrics metrics;
  RateLimiter per_address;
  RateLimiter per_key;
  CataloguePublisher catalogue;
  std::function<UnixSeconds()> clock;           // the wall clock
  std::function<void(const std::string&)> log;  // one line for the owner
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::string body;
  std::string if_none_match;
  std::string if_modified_since;
  std::string client_address;
};

struct HttpReply {
  Endpoint endpoint = Endpoint::kOther;
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body;  // shared, so the catalogue is never copied
};

// The answer to `request`; a HEAD is answered as its GET, whose body the network layer then
// leaves out.
HttpReply answer(ServerState& state, const HttpRequest& request);

// The answer to `request` when it needs no store (the page and its files, the catalogue, the
// badge's refusals, /healthz, /metrics, 404s and 405s), so that the network makes it at once;
// none when it reads or writes the store, for answer() on the store's threads.
std::optional<HttpReply> answer_in_memory(ServerState& state, const HttpRequest& request);

}  // namespace marlune::server
