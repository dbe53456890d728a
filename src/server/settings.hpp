// What `serve` can be told, each with its default and why: where it listens, TLS, how long a
// code lives, and the bounds that keep slow, silent, flooding or oversized clients from holding
// the server. Set from the options (server/options.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "server/rate_limiter.hpp"
#include "server/store.hpp"

namespace marlune::server {

struct TlsFiles {
  std::string certificate;  // PEM, the chain from the server's certificate up
  std::string key;          // PEM private key
};

struct ServerSettings {
  std::string host = "127.0.0.1";
  std::string port = "8080";
  std::optional<TlsFiles> tls;  // none: plain HTTP, for a reverse proxy in front
  // How long a verification code stays valid; the phone uses it within a second.
  std::chrono::seconds code_lifetime{120};
  // Connections open at once; one more is closed at once. Room for 10,000 phones at a time.
  std::size_t max_connections = 16'384;
  // A request's header lines in all, and its body: every real request is a few hundred bytes.
  std::size_t header_limit = std::size_t{8} * 1024;
  std::size_t body_limit = std::size_t{8} * 1024;
  // A request must arrive whole within this (a slow client is dropped), an idle kept-alive
  // connection is closed after the other, and an answer must be taken within the third.
  std::chrono::seconds request_timeout{10};
  std::chrono::seconds idle_timeout{15};
  std::chrono::seconds write_timeout{120};
  // On SIGTERM or SIGINT, the requests under way have this long to be answered and written
  // before the server ends anyway: time for a phone's report during a deploy or a restart.
  std::chrono::seconds drain_timeout{10};
  // /verifykey per client address and per key: a phone asks once a song.
  RateLimit per_address{120, 60};
  RateLimit per_key{30, 10};
  // Behind a reverse proxy every request comes from the proxy: the client's address is then the
  // last one of X-Forwarded-For. Only for a proxy that sets it, or clients could name any.
  bool trust_forwarded_for = false;
  // Threads for the network, and for the store's blocking work.
  int network_threads = 2;
  int store_threads = 16;
  // How often the store's catalogue version is checked, and where music.db is built (none: a
  // fresh directory under /tmp, or systemd's CACHE_DIRECTORY).
  std::chrono::milliseconds catalogue_poll{1000};
  std::string catalogue_directory;
  // A report within this long counts as playing now in the dashboard's JSON.
  std::chrono::seconds playing_window{600};

  // The network's limits per client address at accept, the peer's address (behind a proxy, the
  // proxy's). Connections open at once from one address, 0: no limit; and new connections a
  // minute from one address, with a burst of 4 seconds' worth, 0: no limit. Room for a carrier
  // NAT address shared by a few hundred phones, which open two short connections a song.
  std::size_t max_connections_per_address = 256;
  RateLimit connection_rate{64 * 60, 256};
  // The store's bound on one operation over a database server (store.hpp), for serve and the
  // owner's commands alike.
  std::chrono::seconds store_timeout = kDefaultStoreTimeout;
};

}  // namespace marlune::server
