// What the server keeps for its whole run and every answer shares: the store, the settings, the
// metrics, the rate limits, the catalogue being served, the clock and the log. One record, made
// once by `serve`'s caller; tests fill it with a fake store and clock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

}  // namespace marlune::server
