#include "server/housekeeping.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace marlune::server {

namespace {

// Expired codes are removed from the store this often.
constexpr std::chrono::seconds kCodeSweepInterval{60};

void keep_house(ServerState& state, Housekeeper& keeper) {
  auto next_sweep = std::chrono::steady_clock::now();
  std::unique_lock lock(keeper.mutex);
  while (!keeper.stopping) {
    lock.unlock();
    refresh_catalogue(state);
    if (std::chrono::steady_clock::now() >= next_sweep) {
      const StoreResult<std::int64_t> removed = state.store.remove_expired_codes(state.clock());
      if (removed.failure) state.log("cannot remove expired codes: " + *removed.failure);
      next_sweep = std::chrono::steady_clock::now() + kCodeSweepInterval;
    }
    lock.lock();
    keeper.wake.wait_for(lock, state.settings.catalogue_poll,
                         [&keeper] { return keeper.stopping; });
  }
}

}  // namespace

bool refresh_catalogue(ServerState& state) {
  const StoreResult<CatalogueVersion> version = state.store.catalogue_version();
  if (version.failure) {
    state.log("cannot read the catalogue's version: " + *version.failure);
    return false;
  }
  {
    const std::lock_guard lock(state.catalogue.mutex);
    const auto& current = state.catalogue.current;
    if (version.value.number == 0 || (current && current->version.number == version.value.number)) {
      return true;
    }
  }
  const StoreResult<Catalogue> catalogue = state.store.read_catalogue();
  if (catalogue.failure) {
    state.log("cannot read the catalogue: " + *catalogue.failure);
    return false;
  }
  BuiltCatalogue built = build_catalogue_file(catalogue.value, state.settings.catalogue_directory);
  if (!built.published) {
    state.log("cannot build the catalogue: " + built.failure);
    return false;
  }
  state.log("catalogue version " + std::to_string(built.published->version.number) +
            " published: " + std::to_string(catalogue.value.songs.size()) + " songs");
  auto published = std::make_shared<const PublishedCatalogue>(std::move(*built.published));
  const std::lock_guard lock(state.catalogue.mutex);
  state.catalogue.current = std::move(published);
  return true;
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
