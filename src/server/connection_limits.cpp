/*
 * Decides at accept whether a connection may stay, and keeps three indexes of the open ones in
 * step. admit and release take the table's mutex; the helpers rely on it being held. A cut
 * connection is uncounted at once, so its later release finds nothing.
 */
#include "server/connection_limits.hpp"

namespace marlune::server {

namespace {

// Moves `address` from `before` open connections to `after` in the count order.
void recount(ConnectionTable& table, const std::string& address, std::size_t before,
             std::size_t after) {
  // A set's keys cannot change in place: going from 2 to 3 erases {2, address} and adds {3,
  // address}. A wrong `before` would leave a stale pair.
  if (before > 0) table.by_count.erase({before, address});
  if (after > 0) table.by_count.emplace(after, address);
}

void add(ConnectionTable& table, const std::string& address, std::uint64_t id) {
  std::set<std::uint64_t>& ids = table.open_by_address[address];
  recount(table, address, ids.size(), ids.size() + 1);
  ids.insert(id);
  table.address_of.emplace(id, address);
}

void remove(ConnectionTable& table, std::uint64_t id) {
  const auto found = table.address_of.find(id);
  if (found == table.address_of.end()) return;
  // Moved out because the next line destroys the entry that holds it.
  const std::string address = std::move(found->second);
  table.address_of.erase(found);
  const auto entry = table.open_by_address.find(address);
  recount(table, address, entry->second.size(), entry->second.size() - 1);
  entry->second.erase(id);
  if (entry->second.empty()) table.open_by_address.erase(entry);
}

std::size_t open_from(const ConnectionTable& table, const std::string& address) {
  const auto found = table.open_by_address.find(address);
  return found == table.open_by_address.end() ? 0 : found->second.size();
}

}  // namespace

Admitted admit(ConnectionTable& table, const std::string& address,
               RateLimiter::Clock::time_point now) {
  const std::lock_guard lock(table.mutex);
  Admitted admitted;
  if (!allow(table.new_connections, address, now)) {
    admitted.verdict = Admission::kAddressTooFast;
    return admitted;
  }
  const std::size_t held = open_from(table, address);
  if (table.most_open_per_address > 0 && held >= table.most_open_per_address) {
    admitted.verdict = Admission::kAddressFull;
    return admitted;
  }
  if (table.address_of.size() >= table.most_open) {
    const auto& [most, heaviest] = *table.by_count.rbegin();
    // With 10 against 3 held, the cut leaves 9 and 4; at 10 against 10 the newcomer is refused.
    if (most <= held) {
      admitted.verdict = Admission::kServerFull;
      return admitted;
    }
    // Ids only rise, so the smallest is the oldest. `heaviest` refers into by_count, where remove
    // erases that pair, so it must not be used afterwards.
    admitted.cut = *table.open_by_address.at(heaviest).begin();
    remove(table, *admitted.cut);
  }
  admitted.id = table.next_id++;
  add(table, address, admitted.id);
  return admitted;
}

void release(ConnectionTable& table, std::uint64_t id) {
  const std::lock_guard lock(table.mutex);
  remove(table, id);
}

}  // namespace marlune::server
