// Who holds the server's connections, counted per client address at accept: the connections
// each address has open (an address's entry goes with its last connection), a bucket of new
// connections per address, and, when the server is full, which connection to cut for a newcomer.
// Thread-safe; knows ids and addresses only, so the network layer closes what it says.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "server/rate_limiter.hpp"

namespace marlune::server {

enum class Admission {
  kAdmitted,
  kAddressFull,     // the address holds its most already
  kAddressTooFast,  // the address opened too many within the last seconds
  kServerFull,      // the server is full, and this address holds the most (or as many as any)
};

struct Admitted {
  Admission verdict = Admission::kAdmitted;
  std::uint64_t id = 0;  // the new connection's, when admitted
  // A connection of the address holding the most, no longer counted, for the caller to close:
  // the server was full and the newcomer's address held fewer.
  std::optional<std::uint64_t> cut;
};

struct ConnectionTable {
  std::size_t most_open = 16'384;         // in all
  std::size_t most_open_per_address = 0;  // 0: no limit
  RateLimiter new_connections;            // per address; its limit 0: no limit

  std::mutex mutex;
  std::unordered_map<std::string, std::set<std::uint64_t>> open_by_address;  // ids, oldest first
  std::set<std::pair<std::size_t, std::string>> by_count;  // (open, address), the most last
  std::unordered_map<std::uint64_t, std::string> address_of;
  std::uint64_t next_id = 0;
};

// Counts a new connection from `address` at `now`, or says why it must be closed at once. When
// the server is full and another address holds more, that address's oldest connection is
// uncounted and named in `cut`, and the newcomer is admitted.
Admitted admit(ConnectionTable& table, const std::string& address,
               RateLimiter::Clock::time_point now);

// Uncounts the connection `id` once it has closed; nothing when it was cut, or is not counted.
void release(ConnectionTable& table, std::uint64_t id);

}  // namespace marlune::server
