// The embedded store: one SQLite file in WAL mode, made on first open, the server's own file and
// so trusted, with every value bound as a parameter. Connections come from a small pool, one per
// thread at work; writers of one process take turns on a lock, other processes meet SQLite's busy
// time-out.
#pragma once

#include <string>

#include "server/store.hpp"

namespace marlune::server {

// "sqlite:PATH" (a path relative to the current directory, or absolute) to the store there; the
// limits are a database server's (store.hpp), and this store needs none.
OpenedStore open_sqlite_store(const std::string& url, const StoreLimits& limits);

}  // namespace marlune::server
