#include "server/store_url.hpp"

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "server/postgres_store.hpp"
#include "server/sqlite_store.hpp"

namespace marlune::server {

namespace {

constexpr std::string_view kSqliteScheme = "sqlite:";

struct StoreKind {
  std::string_view scheme;  // the URL's beginning
  StoreFactory factory;
};

const std::vector<StoreKind>& store_kinds() {
  static const std::vector<StoreKind> kinds = {
      {kSqliteScheme, open_sqlite_store},
      {"postgresql://", open_postgres_store},
      {"postgres://", open_postgres_store},
  };
  return kinds;
}

const StoreKind* kind_of(const std::string& url) {
  for (const StoreKind& kind : store_kinds()) {
    if (url.rfind(kind.scheme, 0) == 0) return &kind;
  }
  return nullptr;
}

}  // namespace

OpenedStore open_store(const std::string& url, const StoreLimits& limits) {
  const StoreKind* kind = kind_of(url);
  if (kind == nullptr) {
    return {std::nullopt, "the database URL is neither sqlite:PATH nor postgresql://..."};
  }
  OpenedStore opened = kind->factory(url, limits);
  if (!opened.store) return opened;
  const StoreResult<int> migrated = opened.store->migrate();
  if (migrated.failure) return {std::nullopt, "cannot migrate the database: " + *migrated.failure};
  return opened;
}

OpenedStore open_existing_store(const std::string& url, const StoreLimits& limits) {
  if (url.rfind(kSqliteScheme, 0) == 0 && url.size() > kSqliteScheme.size()) {
    const std::filesystem::path file(url.substr(kSqliteScheme.size()));
    std::error_code error;
    if (std::filesystem::status(file, error).type() == std::filesystem::file_type::not_found) {
      return {std::nullopt, "the store " +
                                std::filesystem::absolute(file, error).lexically_normal().string() +
                                " does not exist; name yours with --database, or in the "
                                "configuration file (--config)"};
    }
  }
  return open_store(url, limits);
}

}  // namespace marlune::server
