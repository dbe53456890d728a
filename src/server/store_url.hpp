// The one place a database URL picks its store: sqlite:PATH for the embedded file, postgresql://
// for a shared server. A new kind of store adds its scheme and factory to the table here.
#pragma once

#include <string>

#include "server/store.hpp"

namespace marlune::server {

// The database of `serve` and of every owner's command when --database is not given.
inline constexpr const char* kDefaultDatabaseUrl = "sqlite:marlune-server.db";

// Opens the store at `url` within `limits` and applies its migrations; the failure says which
// step failed.
OpenedStore open_store(const std::string& url, const StoreLimits& limits = {});

// As open_store, for a command that only reads or changes a store: a sqlite:PATH whose file does
// not exist is not made, and the failure names the file, made absolute.
OpenedStore open_existing_store(const std::string& url, const StoreLimits& limits = {});

}  // namespace marlune::server
