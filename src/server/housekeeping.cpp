#include "server/housekeeping.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace marlune::server {

namespace {

// Expired codes are removed from the store this often.
constexpr std::chrono::seconds kCodeSweepInterval{60};

// The reason `work` gives (empty: none); what it throws (an allocation failure, say) becomes the
// reason, after `doing`, so that the housekeeping thread outlives it.
std::string failure_of(const std::function<std::string()>& work, const std::string& doing) {
  try {
    return work();
  } catch (const std::exception& error) {
    return doing + ": " + error.what();
  } catch (...) {
    return doing + ": an exception of an unknown type";
  }
}

// Logs a fault whose reason (empty: none) differs from the one before, and `recovered` when it
// is over, so that a fault that lasts is logged once.
void log_change(const ServerState& state, const std::string& before, const std::string& now,
                const std::string& recovered) {
  if (now != before) state.log(now.empty() ? recovered : now);
}

// A catalogue newer than the one served, built; or why none could be; or neither, when the one
// served is the newest.
struct CatalogueLook {
  std::shared_ptr<const PublishedCatalogue> newer;
  std::string published;  // the log line of `newer`
  std::string failure;
};

std::string version_named(const CatalogueVersion& version) {
  return "catalogue version " + std::to_string(version.number);
}

CatalogueLook look_for_newer_catalogue(ServerState& state) {
  const StoreResult<CatalogueVersion> version = state.store.catalogue_version();
  if (version.failure) return {{}, {}, "cannot read the catalogue's version: " + *version.failure};
  {
    const std::lock_guard lock(state.catalogue.mutex);
    const auto& current = state.catalogue.current;
    if (version.value.number == 0 || (current && current->version.number == version.value.number)) {
      return {};
    }
  }
  const StoreResult<Catalogue> catalogue = state.store.read_catalogue();
  if (catalogue.failure) {
    return {{}, {}, version_named(version.value) + " not published: " + *catalogue.failure};
  }
  // The version read with the songs: an import may have come in between.
  const std::string named = version_named(catalogue.value.version);
  BuiltCatalogue built = build_catalogue_file(catalogue.value, state.settings.catalogue_directory);
  if (!built.published) return {{}, {}, named + " not published: " + built.failure};
  return {std::make_shared<const PublishedCatalogue>(std::move(*built.published)),
          named + " published: " + std::to_string(catalogue.value.songs.size()) + " songs",
          {}};
}

void keep_house(ServerState& state, Housekeeper& keeper) {
  auto next_sweep = std::chrono::steady_clock::now();
  std::string sweep_failure;
  std::string round_failure;
  std::unique_lock lock(keeper.mutex);
  while (!keeper.stopping) {
    lock.unlock();
    const std::string failure = failure_of(
        [&] {
          refresh_catalogue(state);
          if (std::chrono::steady_clock::now() >= next_sweep) {
            sweep_expired_codes(state, sweep_failure);
            next_sweep = std::chrono::steady_clock::now() + kCodeSweepInterval;
          }
          return std::string();
        },
        "housekeeping");
    log_change(state, round_failure, failure, "housekeeping goes on without a fault");
    round_failure = failure;
    lock.lock();
    keeper.wake.wait_for(lock, state.settings.catalogue_poll,
                         [&keeper] { return keeper.stopping; });
  }
}

}  // namespace

void refresh_catalogue(ServerState& state) {
  CatalogueLook look;
  const std::string failure = failure_of(
      [&] {
        look = look_for_newer_catalogue(state);
        return look.failure;
      },
      "cannot publish the catalogue");
  std::string before;
  {
    const std::lock_guard lock(state.catalogue.mutex);
    if (look.newer) state.catalogue.current = look.newer;
    before = std::exchange(state.catalogue.failure, failure);
  }
  if (look.newer) {
    state.log(look.published);
  } else {
    log_change(state, before, failure, "the catalogue served is the newest again");
  }
}

void sweep_expired_codes(ServerState& state, std::string& last_failure) {
  const StoreResult<std::int64_t> removed = state.store.remove_expired_codes(state.clock());
  const std::string failure =
      removed.failure ? "cannot remove expired codes: " + *removed.failure : std::string();
  log_change(state, last_failure, failure, "expired codes are removed again");
  last_failure = failure;
}

void start_housekeeping(ServerState& state, Housekeeper& keeper) {
  keeper.thread = std::thread([&state, &keeper] { keep_house(state, keeper); });
}

void stop_housekeeping(Housekeeper& keeper) {
  {
    const std::lock_guard lock(keeper.mutex);
    keeper.stopping = true;
  }
  keeper.wake.notify_all();
  keeper.thread.join();
}

}  // namespace marlune::server
