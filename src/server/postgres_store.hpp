// The shared store: one PostgreSQL database that several server instances use at once, through
// libpqxx. Each store keeps a pool of connections sized by its limits, replacing one that broke;
// every operation ends within the limits' time-out, however the database hangs; migrations run
// under an advisory lock, so instances starting together migrate once; a report consumes its
// code and stores its rows in one statement, so a code is accepted once across instances.
#pragma once

#include <chrono>
#include <string>

#include "server/store.hpp"

namespace marlune::server {

// "postgresql://..." or "postgres://..." (libpq's connection URL) to the store there, holding at
// most `limits.connections` connections; a caller finding all of them busy waits for one within
// its operation's time-out. The open makes the first connection, so an unreachable database or
// a refused login fails here; the failure never holds the URL, which may carry a password.
//
// The URL's parameters win; for those it leaves out the store bounds connecting, each statement
// and a silent network by the time-out (postgres_url_with_defaults). Beyond those, an operation
// still without its answer at the time-out has its connection's socket shut down: the
// operation fails and the connection is dropped. Only a connection that broke early is tried
// once more, on a new connection, within what is left of the time-out.
OpenedStore open_postgres_store(const std::string& url, const StoreLimits& limits);

// `url` with the store's parameters for those it leaves out, bounded by `timeout`: connecting
// (connect_timeout), each statement in the server (statement_timeout, joined to the URL's own
// options unless they set it), data sent and left unacknowledged (tcp_user_timeout), keepalives
// on idle connections, and a name that shows the server's connections in pg_stat_activity.
std::string postgres_url_with_defaults(std::string url, std::chrono::seconds timeout);

}  // namespace marlune::server
