// The shared store: one PostgreSQL database that several server instances use at once, through
// libpqxx. Each store keeps a bounded pool of connections, replacing one that broke; migrations
// run under an advisory lock, so instances starting together migrate once; a report consumes
// its code and stores its rows in one statement, so a code is accepted once across instances.
#pragma once

#include <cstddef>
#include <string>

#include "server/store.hpp"

namespace marlune::server {

// The most connections one store holds open; the server's store threads share them, and a
// caller finding all of them busy waits a few seconds for one, then fails.
inline constexpr std::size_t kPostgresConnections = 16;

// "postgresql://..." or "postgres://..." (libpq's connection URL) to the store there. The open
// makes the first connection, so an unreachable database or a refused login fails here; the
// failure never holds the URL, which may carry a password.
OpenedStore open_postgres_store(const std::string& url);

}  // namespace marlune::server
