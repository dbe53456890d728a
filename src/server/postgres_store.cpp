#include "server/postgres_store.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <pqxx/pqxx>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace marlune::server {

namespace {

using Clock = std::chrono::steady_clock;

// A statement that meets a connection broken early runs once more on a new one: it was rolled
// back. One that met the time-out is not: its bound is spent.
constexpr int kAttempts = 2;
// An idle connection is probed this often, beneath the idle limits of common NATs and firewalls,
// so that one they dropped is found before a request needs it.
constexpr std::string_view kKeepaliveIdleSeconds = "60";
constexpr std::string_view kKeepaliveProbes = "3";
// The advisory lock that instances starting at once take turns on to migrate.
constexpr std::int64_t kMigrationLock = 0x6D61726C756E65;  // "marlune"

// Each migration takes the schema from the version before it to its own, its position + 1; it
// runs whole in one transaction.
constexpr std::string_view kMigrations[] = {
    R"(
CREATE TABLE users (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name text NOT NULL UNIQUE, key_hash text NOT NULL UNIQUE, active boolean NOT NULL,
  created_at bigint NOT NULL, session bigint NOT NULL DEFAULT 0);
CREATE TABLE codes (code_hash text PRIMARY KEY, user_id bigint NOT NULL REFERENCES users (id),
  expires_at bigint NOT NULL);
CREATE INDEX codes_by_user ON codes (user_id);
CREATE INDEX codes_by_expiry ON codes (expires_at);
CREATE TABLE plays (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  user_id bigint NOT NULL REFERENCES users (id), music text NOT NULL, videoid text NOT NULL,
  phone_time text NOT NULL, server_time bigint NOT NULL, session bigint NOT NULL);
CREATE INDEX plays_by_user ON plays (user_id, id);
CREATE TABLE catalogue (position bigint PRIMARY KEY, title text NOT NULL, artist text NOT NULL,
  album text, name text NOT NULL, videoid text NOT NULL);
CREATE TABLE catalogue_version (id integer PRIMARY KEY CHECK (id = 1), number bigint NOT NULL,
  replaced_at bigint NOT NULL);
INSERT INTO catalogue_version VALUES (1, 0, 0);
)",
};
constexpr int kNewestSchema = static_cast<int>(std::size(kMigrations));

struct Statement {
  const char* name;
  const char* sql;
};

// Every statement the store runs after migrating, prepared on each connection. Names sort as
// SQLite does (bytewise), whatever the database's collation.
constexpr Statement kStatements[] = {
    {"add_user",
     "INSERT INTO users (name, key_hash, active, created_at) VALUES ($1, $2, true, $3) "
     "ON CONFLICT (name) DO NOTHING RETURNING id"},
    {"list_users", R"(SELECT name, active, created_at FROM users ORDER BY name COLLATE "C")"},
    // Revoking or rotating drops the user's unused codes in the same statement.
    {"revoke_user",
     "WITH changed AS (UPDATE users SET active = false WHERE name = $1 RETURNING id), "
     "dropped AS (DELETE FROM codes WHERE user_id IN (SELECT id FROM changed)) "
     "SELECT count(*) FROM changed"},
    {"rotate_key",
     "WITH changed AS (UPDATE users SET key_hash = $2, active = true WHERE name = $1 "
     "RETURNING id), dropped AS (DELETE FROM codes WHERE user_id IN (SELECT id FROM changed)) "
     "SELECT count(*) FROM changed"},
    {"active_user", "SELECT id, name FROM users WHERE key_hash = $1 AND active"},
    {"issue_code", "INSERT INTO codes (code_hash, user_id, expires_at) VALUES ($1, $2, $3)"},
    // The code is consumed and the report stored in one statement. Of several at once with one
    // code, the first to delete its row wins; the others wait on the row, then find it gone.
    // The update of the user's row always takes that row's lock, so that concurrent reports of
    // one user each see the session the one before left.
    {"accept_report",
     "WITH consumed AS (DELETE FROM codes WHERE code_hash = $1 AND expires_at > $2 "
     "AND user_id IN (SELECT id FROM users WHERE active) RETURNING user_id), "
     "opened AS (UPDATE users SET session = users.session + "
     "CASE WHEN $3::boolean OR users.session = 0 THEN 1 ELSE 0 END "
     "FROM consumed WHERE users.id = consumed.user_id RETURNING users.id, users.session) "
     "INSERT INTO plays (user_id, music, videoid, phone_time, server_time, session) "
     "SELECT id, $4, $5, $6, $2, session FROM opened RETURNING id"},
    {"remove_expired_codes", "DELETE FROM codes WHERE expires_at <= $1"},
    {"now_playing",
     "SELECT u.name, p.id IS NOT NULL, u.name, p.music, p.videoid, p.phone_time, "
     "p.server_time, p.session FROM users u LEFT JOIN LATERAL "
     "(SELECT * FROM plays WHERE user_id = u.id ORDER BY id DESC LIMIT 1) p ON true "
     R"(WHERE u.active AND ($1::text IS NULL OR u.name = $1) ORDER BY u.name COLLATE "C")"},
    {"recent_plays",
     "SELECT u.name, p.music, p.videoid, p.phone_time, p.server_time, p.session "
     "FROM plays p JOIN users u ON u.id = p.user_id "
     "WHERE u.active AND ($1::text IS NULL OR u.name = $1) ORDER BY p.id DESC LIMIT $2"},
    {"most_played",
     "SELECT p.music, (array_agg(p.videoid ORDER BY p.id DESC))[1], count(*) AS plays "
     "FROM plays p JOIN users u ON u.id = p.user_id "
     "WHERE u.active AND ($1::text IS NULL OR u.name = $1) "
     R"(GROUP BY p.music ORDER BY plays DESC, p.music COLLATE "C" LIMIT $2)"},
    // The version's row is locked first, so replacements from several instances take turns.
    {"bump_catalogue_version",
     "UPDATE catalogue_version SET number = number + 1, replaced_at = $1 "
     "RETURNING number, replaced_at"},
    {"clear_catalogue", "DELETE FROM catalogue"},
    {"catalogue_version", "SELECT number, replaced_at FROM catalogue_version"},
    // A write that changes no data, for check_writable: it still takes the row and logs it.
    {"check_writable", "UPDATE catalogue_version SET number = number"},
    {"catalogue_songs",
     "SELECT title, artist, album, name, videoid FROM catalogue ORDER BY position"},
};

using Connection = std::unique_ptr<pqxx::connection>;

// Shuts down the socket of each connection whose operation outlives its deadline, so that
// libpq's blocked read or write ends at once and the operation fails: a database that hangs (a
// stopped host, a partition the kernel does not see) would otherwise hold it as long as it hangs.
// Only the socket is shut down, never closed, so its descriptor cannot be reused meanwhile.
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Watches `socket` until disarm() with the ticket given.
  std::uint64_t arm(int socket, Clock::time_point deadline) {
    std::uint64_t ticket = 0;
    {
      const std::lock_guard lock(mutex_);
      ticket = ++last_ticket_;
      watched_.emplace(ticket, Watched{socket, deadline});
    }
    changed_.notify_all();
    return ticket;
  }

  // Stops watching; true when the deadline passed and the socket was shut down.
  bool disarm(std::uint64_t ticket) {
    const std::lock_guard lock(mutex_);
    const auto found = watched_.find(ticket);
    const bool cut = found->second.cut;
    watched_.erase(found);
    return cut;
  }

 private:
  struct Watched {
    int socket = -1;
    Clock::time_point deadline;
    bool cut = false;
  };

  void watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> next;
      for (auto& [ticket, watched] : watched_) {
        if (watched.cut) continue;
        if (watched.deadline <= now) {
          ::shutdown(watched.socket, SHUT_RDWR);
          watched.cut = true;
        } else {
          next = std::min(next.value_or(watched.deadline), watched.deadline);
        }
      }
      if (next) {
        changed_.wait_until(lock, *next);
      } else {
        changed_.wait(lock);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Watched> watched_;
  std::uint64_t last_ticket_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last, so that it starts once the rest is made
};

struct Pool {
  std::string url;
  StoreLimits limits;
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<Connection> idle;
  std::size_t open = 0;  // idle and lent
  Watchdog watchdog;
};

using SharedPool = std::shared_ptr<Pool>;

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

// The one mapping from libpqxx's errors to a reason. A statement's refusal is told by its
// SQLSTATE alone: the server's message and detail may quote a bound value, a key's hash say.
std::string reason_of_current_exception() {
  try {
    throw;
  } catch (const pqxx::in_doubt_error&) {
    return "the database connection broke during a commit; it may or may not have taken effect";
  } catch (const pqxx::broken_connection& error) {
    return "the database connection failed: " + first_line(error.what());
  } catch (const pqxx::sql_error& error) {
    return "the database refused a statement (SQLSTATE " + error.sqlstate() + ")";
  } catch (const std::exception&) {
    return "the database gave an answer this server cannot read";
  }
}

// A new connection that knows every statement (libpqxx prepares each on its first use);
// throws pqxx::broken_connection. It never reconnects by itself, as libpqxx would on its next
// statement once broken, out of the watchdog's sight: the pool replaces a broken one.
Connection connect(const std::string& url) {
  auto connection = std::make_unique<pqxx::connection>(url);
#include <pqxx/internal/ignore-deprecated-pre.hxx>
  connection->inhibit_reactivation(true);
#include <pqxx/internal/ignore-deprecated-post.hxx>
  for (const Statement& statement : kStatements) connection->prepare(statement.name, statement.sql);
  return connection;
}

// An idle connection, or a new one while fewer than the limit are open; none, with `failure`
// set, when none came free by `deadline` or the new one could not be made.
Connection take_connection(Pool& pool, Clock::time_point deadline, std::string& failure) {
  {
    std::unique_lock lock(pool.mutex);
    const bool available = pool.returned.wait_until(lock, deadline, [&pool] {
      return !pool.idle.empty() || pool.open < pool.limits.connections;
    });
    if (!available) {
      failure =
          "all " + std::to_string(pool.limits.connections) + " database connections stayed busy";
      return nullptr;
    }
    if (!pool.idle.empty()) {
      Connection connection = std::move(pool.idle.back());
      pool.idle.pop_back();
      return connection;
    }
    ++pool.open;
  }
  try {
    return connect(pool.url);
  } catch (...) {
    failure = reason_of_current_exception();
  }
  const std::lock_guard lock(pool.mutex);
  --pool.open;
  pool.returned.notify_one();
  return nullptr;
}

// Puts `connection` back for the next caller, or drops it when it is closed or broken.
void give_back(Pool& pool, Connection connection) {
  const bool keep = connection && connection->is_open();
  if (!keep) connection.reset();  // closed outside the lock
  const std::lock_guard lock(pool.mutex);
  if (keep) {
    pool.idle.push_back(std::move(connection));
  } else {
    --pool.open;
  }
  pool.returned.notify_one();
}

// One connection broke: the server went away, most likely, and the idle ones broke with it.
void drop_idle(Pool& pool) {
  std::vector<Connection> dropped;
  const std::lock_guard lock(pool.mutex);
  pool.open -= pool.idle.size();
  dropped.swap(pool.idle);
  pool.returned.notify_all();
}

// What an attempt leaves of its connection.
enum class Aftermath {
  kKeep,     // fine for the next caller
  kDrop,     // in a state unknown: closed
  kDropAll,  // the database did not answer in time: closed, and the idle ones with it
  kRetry,    // broke early, as an idle one whose server went away does: closed, the idle ones
             // with it, and the operation worth one more try
};

template <typename T>
struct Attempt {
  std::optional<T> value;  // none: failed
  std::string failure;
  Aftermath after = Aftermath::kKeep;
};

// Runs `work` on `connection` under the watchdog until `deadline`. `work` throws libpqxx's
// errors; they come back as the failure.
template <typename T>
Attempt<T> attempt(Pool& pool, pqxx::connection& connection, Clock::time_point deadline,
                   const std::function<T(pqxx::connection&)>& work) {
  const std::uint64_t ticket = pool.watchdog.arm(connection.sock(), deadline);
  Attempt<T> tried;
  bool in_doubt = false;
  try {
    tried.value = work(connection);
  } catch (const pqxx::in_doubt_error&) {
    in_doubt = true;
    tried = {std::nullopt, reason_of_current_exception(), Aftermath::kDrop};
  } catch (const pqxx::broken_connection&) {
    tried = {std::nullopt, reason_of_current_exception(), Aftermath::kRetry};
  } catch (const pqxx::sql_error&) {
    // Refused and rolled back: the connection is fine for the next caller.
    tried = {std::nullopt, reason_of_current_exception(), Aftermath::kKeep};
  } catch (...) {
    // Anything else may have left it mid-exchange (in a copy, say).
    tried = {std::nullopt, reason_of_current_exception(), Aftermath::kDrop};
  }
  if (pool.watchdog.disarm(ticket)) {
    // What libpq made of its shut socket tells nothing; a commit's doubt still holds.
    if (!tried.value && !in_doubt) {
      tried.failure = "the database did not answer within " +
                      std::to_string(pool.limits.timeout.count()) + " s";
    }
    tried.after = tried.value ? Aftermath::kDrop : Aftermath::kDropAll;
  }
  return tried;
}

// Runs `work` on a connection of the pool within the pool's time-out, and again on a new
// connection when the first broke early (an idle connection whose server went away, say). The
// failure is prefixed with `doing`.
template <typename T>
StoreResult<T> with_connection(Pool& pool, std::string_view doing,
                               const std::function<T(pqxx::connection&)>& work) {
  const Clock::time_point deadline = Clock::now() + pool.limits.timeout;
  std::string failure;
  for (int attempt_number = 1; attempt_number <= kAttempts; ++attempt_number) {
    Connection connection = take_connection(pool, deadline, failure);
    if (!connection) break;
    Attempt<T> tried = attempt(pool, *connection, deadline, work);
    if (tried.after == Aftermath::kKeep) {
      give_back(pool, std::move(connection));
    } else {
      connection.reset();
      give_back(pool, nullptr);
    }
    if (tried.after == Aftermath::kDropAll || tried.after == Aftermath::kRetry) drop_idle(pool);
    if (tried.value) return {std::move(*tried.value), std::nullopt};
    failure = std::move(tried.failure);
    if (tried.after != Aftermath::kRetry || Clock::now() >= deadline) break;
  }
  return {T{}, std::string(doing) + ": " + failure};
}

// Runs `statement` with `arguments` in a transaction of its own, committed.
template <typename... Arguments>
pqxx::result write(pqxx::connection& connection, const char* statement,
                   const Arguments&... arguments) {
  pqxx::work transaction(connection);
  pqxx::result result = transaction.exec_prepared(statement, arguments...);
  transaction.commit();
  return result;
}

template <typename... Arguments>
pqxx::result read(pqxx::connection& connection, const char* statement,
                  const Arguments&... arguments) {
  pqxx::nontransaction transaction(connection);
  return transaction.exec_prepared(statement, arguments...);
}

// A nullable text parameter: libpqxx binds a null pointer as NULL.
const char* nullable(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

std::optional<std::string> optional_text(const pqxx::field& field) {
  if (field.is_null()) return std::nullopt;
  return field.as<std::string>();
}

// The user's play in the row's columns from `first` on (user, music, videoid, phone time,
// server time, session).
Play play_at(const pqxx::row& row, pqxx::row::size_type first) {
  return {.user = row[first].as<std::string>(),
          .music = row[first + 1].as<std::string>(),
          .videoid = row[first + 2].as<std::string>(),
          .phone_time = row[first + 3].as<std::string>(),
          .server_time = row[first + 4].as<std::int64_t>(),
          .session = row[first + 5].as<std::int64_t>()};
}

CatalogueVersion version_at(const pqxx::row& row) {
  return {.number = row[0].as<std::int64_t>(), .replaced_at = row[1].as<std::int64_t>()};
}

// Holds the migration lock on `connection` while it lives. A connection whose unlock failed is
// closed, so that it never goes back to the pool still holding the lock.
class MigrationLock {
 public:
  explicit MigrationLock(pqxx::connection& connection) : connection_(connection) {
    pqxx::nontransaction(connection_).exec_params("SELECT pg_advisory_lock($1)", kMigrationLock);
  }
  ~MigrationLock() {
    try {
      pqxx::nontransaction(connection_).exec_params("SELECT pg_advisory_unlock($1)",
                                                    kMigrationLock);
    } catch (...) {
      connection_.disconnect();
    }
  }
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;

 private:
  pqxx::connection& connection_;
};

int schema_version(pqxx::connection& connection) {
  pqxx::nontransaction transaction(connection);
  if (transaction.exec("SELECT to_regclass('schema_migrations') IS NULL")[0][0].as<bool>()) {
    return 0;
  }
  return transaction.exec("SELECT coalesce(max(version), 0) FROM schema_migrations")[0][0]
      .as<int>();
}

struct Migrated {
  int found = 0;    // the version the database had
  int reached = 0;  // the version it has now
};

Migrated apply_migrations(pqxx::connection& connection) {
  const MigrationLock lock(connection);
  Migrated migrated;
  migrated.found = schema_version(connection);
  migrated.reached = migrated.found;
  if (migrated.found == 0) {
    pqxx::work transaction(connection);
    transaction.exec(
        "CREATE TABLE schema_migrations (version integer PRIMARY KEY, applied_at bigint NOT NULL)");
    transaction.commit();
  }
  while (migrated.reached < kNewestSchema) {
    pqxx::work transaction(connection);
    transaction.exec(std::string(kMigrations[migrated.reached]));
    transaction.exec_params(
        "INSERT INTO schema_migrations VALUES ($1, extract(epoch FROM now())::bigint)",
        migrated.reached + 1);
    transaction.commit();
    ++migrated.reached;
  }
  return migrated;
}

StoreResult<int> migrate(Pool& pool) {
  const StoreResult<Migrated> migrated =
      with_connection<Migrated>(pool, "migrating the schema", apply_migrations);
  if (migrated.failure) return {0, migrated.failure};
  if (migrated.value.found > kNewestSchema) {
    return {migrated.value.found, "the database's schema version " +
                                      std::to_string(migrated.value.found) +
                                      " is newer than this server's " +
                                      std::to_string(kNewestSchema)};
  }
  return {migrated.value.reached, std::nullopt};
}

// Revokes or rotates: the user's change and the drop of their codes are one statement.
StoreResult<UserChange> change_user(Pool& pool, std::string_view doing,
                                    const std::function<pqxx::result(pqxx::connection&)>& change) {
  return with_connection<UserChange>(pool, doing, [&change](pqxx::connection& connection) {
    return change(connection)[0][0].as<std::int64_t>() == 0 ? UserChange::kNoSuchUser
                                                            : UserChange::kDone;
  });
}

ReportOutcome accept_report(pqxx::connection& connection, const ReportToStore& report) {
  const Report& sent = report.report;
  const pqxx::result stored = write(connection, "accept_report", report.code_hash,
                                    report.received_at, sent.resetstatus, sent.music,
                                    sent.videoid, sent.time);
  return stored.empty() ? ReportOutcome::kCodeRefused : ReportOutcome::kAccepted;
}

CatalogueVersion replace_catalogue(pqxx::connection& connection,
                                   const std::vector<CatalogueSong>& songs, UnixSeconds now) {
  pqxx::work transaction(connection);
  const CatalogueVersion version =
      version_at(transaction.exec_prepared("bump_catalogue_version", now)[0]);
  transaction.exec_prepared("clear_catalogue");
  pqxx::stream_to stream(transaction, "catalogue",
                         std::vector<std::string>{"position", "title", "artist", "album", "name",
                                                  "videoid"});
  std::int64_t position = 0;
  for (const CatalogueSong& song : songs) {
    stream << std::make_tuple(++position, song.title, song.artist, nullable(song.album), song.name,
                              song.videoid);
  }
  stream.complete();
  transaction.commit();
  return version;
}

Catalogue read_catalogue(pqxx::connection& connection) {
  // One snapshot, so that the songs and their version agree.
  pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> transaction(connection);
  Catalogue catalogue;
  catalogue.version = version_at(transaction.exec_prepared("catalogue_version")[0]);
  const pqxx::result songs = transaction.exec_prepared("catalogue_songs");
  catalogue.songs.reserve(songs.size());
  for (const pqxx::row& row : songs) {
    catalogue.songs.push_back({.title = row[0].as<std::string>(),
                               .artist = row[1].as<std::string>(),
                               .album = optional_text(row[2]),
                               .name = row[3].as<std::string>(),
                               .videoid = row[4].as<std::string>()});
  }
  transaction.commit();
  return catalogue;
}

std::vector<NowPlaying> now_playing(pqxx::connection& connection,
                                    const std::optional<std::string>& user) {
  std::vector<NowPlaying> rows;
  for (const pqxx::row& row : read(connection, "now_playing", nullable(user))) {
    NowPlaying& now =
        rows.emplace_back(NowPlaying{.user = row[0].as<std::string>(), .last = std::nullopt});
    if (row[1].as<bool>()) now.last = play_at(row, 2);
  }
  return rows;
}

std::vector<Play> recent_plays(pqxx::connection& connection, const PlayFilter& filter) {
  std::vector<Play> plays;
  for (const pqxx::row& row : read(connection, "recent_plays", nullable(filter.user),
                                   filter.limit)) {
    plays.push_back(play_at(row, 0));
  }
  return plays;
}

std::vector<SongPlays> most_played(pqxx::connection& connection, const PlayFilter& filter) {
  std::vector<SongPlays> songs;
  for (const pqxx::row& row : read(connection, "most_played", nullable(filter.user),
                                   filter.limit)) {
    songs.push_back({.music = row[0].as<std::string>(),
                     .videoid = row[1].as<std::string>(),
                     .plays = row[2].as<std::int64_t>()});
  }
  return songs;
}

Store make_store(const SharedPool& pool) {
  Store store;
  store.migrate = [pool] { return migrate(*pool); };
  store.add_user = [pool](const std::string& name, const SecretHash& key_hash, UnixSeconds now) {
    return with_connection<UserChange>(*pool, "adding a user", [&](pqxx::connection& connection) {
      return write(connection, "add_user", name, key_hash, now).empty() ? UserChange::kNameTaken
                                                                        : UserChange::kDone;
    });
  };
  store.list_users = [pool] {
    return with_connection<std::vector<User>>(
        *pool, "listing the users", [](pqxx::connection& connection) {
          std::vector<User> users;
          for (const pqxx::row& row : read(connection, "list_users")) {
            users.push_back({.name = row[0].as<std::string>(),
                             .active = row[1].as<bool>(),
                             .created_at = row[2].as<std::int64_t>()});
          }
          return users;
        });
  };
  store.revoke_user = [pool](const std::string& name) {
    return change_user(*pool, "revoking a user", [&name](pqxx::connection& connection) {
      return write(connection, "revoke_user", name);
    });
  };
  store.rotate_key = [pool](const std::string& name, const SecretHash& key_hash) {
    return change_user(*pool, "rotating a key", [&](pqxx::connection& connection) {
      return write(connection, "rotate_key", name, key_hash);
    });
  };
  store.active_user = [pool](const SecretHash& key_hash) {
    using Found = std::optional<ActiveUser>;
    return with_connection<Found>(
        *pool, "finding a key's user", [&key_hash](pqxx::connection& connection) -> Found {
          const pqxx::result found = read(connection, "active_user", key_hash);
          if (found.empty()) return std::nullopt;
          return ActiveUser{.id = found[0][0].as<std::int64_t>(),
                            .name = found[0][1].as<std::string>()};
        });
  };
  store.issue_code = [pool](const IssuedCode& code) {
    return with_connection<bool>(*pool, "issuing a code",
                                 [&code](pqxx::connection& connection) {
                                   write(connection, "issue_code", code.code_hash, code.user_id,
                                         code.expires_at);
                                   return true;
                                 })
        .failure;
  };
  store.accept_report = [pool](const ReportToStore& report) {
    return with_connection<ReportOutcome>(
        *pool, "storing a report",
        [&report](pqxx::connection& connection) { return accept_report(connection, report); });
  };
  store.remove_expired_codes = [pool](UnixSeconds now) {
    return with_connection<std::int64_t>(
        *pool, "removing expired codes", [now](pqxx::connection& connection) {
          return static_cast<std::int64_t>(
              write(connection, "remove_expired_codes", now).affected_rows());
        });
  };
  store.now_playing = [pool](const std::optional<std::string>& user) {
    return with_connection<std::vector<NowPlaying>>(
        *pool, "reading what users play",
        [&user](pqxx::connection& connection) { return now_playing(connection, user); });
  };
  store.recent_plays = [pool](const PlayFilter& filter) {
    return with_connection<std::vector<Play>>(
        *pool, "reading the history",
        [&filter](pqxx::connection& connection) { return recent_plays(connection, filter); });
  };
  store.most_played = [pool](const PlayFilter& filter) {
    return with_connection<std::vector<SongPlays>>(
        *pool, "reading the most played songs",
        [&filter](pqxx::connection& connection) { return most_played(connection, filter); });
  };
  store.replace_catalogue = [pool](const std::vector<CatalogueSong>& songs, UnixSeconds now) {
    return with_connection<CatalogueVersion>(
        *pool, "replacing the catalogue",
        [&](pqxx::connection& connection) { return replace_catalogue(connection, songs, now); });
  };
  store.read_catalogue = [pool] {
    return with_connection<Catalogue>(*pool, "reading the catalogue", read_catalogue);
  };
  store.catalogue_version = [pool] {
    return with_connection<CatalogueVersion>(
        *pool, "reading the catalogue's version", [](pqxx::connection& connection) {
          return version_at(read(connection, "catalogue_version")[0]);
        });
  };
  store.check_writable = [pool] {
    return with_connection<bool>(*pool, "writing to the database",
                                 [](pqxx::connection& connection) {
                                   write(connection, "check_writable");
                                   return true;
                                 })
        .failure;
  };
  return store;
}

bool is_postgres_url(const std::string& url) {
  return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

// Where the value of the URL's parameter `name` begins, or npos when the URL has none.
std::size_t value_of(const std::string& url, std::string_view name) {
  for (const char before : {'?', '&'}) {
    const std::string parameter = before + std::string(name) + "=";
    const std::size_t found = url.find(parameter);
    if (found != std::string::npos) return found + parameter.size();
  }
  return std::string::npos;
}

}  // namespace

// The statement's bound on the server also gives up a statement whose client has gone, and its
// locks.
std::string postgres_url_with_defaults(std::string url, std::chrono::seconds timeout) {
  const std::string seconds = std::to_string(timeout.count());
  const std::string milliseconds =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  const std::string statement_timeout = "-c%20statement_timeout%3D" + milliseconds;
  if (const std::size_t options = value_of(url, "options"); options != std::string::npos) {
    const std::string given = url.substr(options, url.find('&', options) - options);
    if (given.find("statement_timeout") == std::string::npos) {
      url.insert(options, statement_timeout + "%20");
    }
  }
  const std::pair<std::string_view, std::string_view> defaults[] = {
      {"connect_timeout", seconds},
      {"options", statement_timeout},
      {"tcp_user_timeout", milliseconds},
      {"keepalives_idle", kKeepaliveIdleSeconds},
      {"keepalives_interval", seconds},
      {"keepalives_count", kKeepaliveProbes},
      {"fallback_application_name", "marlune-server"},
  };
  for (const auto& [name, value] : defaults) {
    if (value_of(url, name) != std::string::npos) continue;
    url += url.find('?') == std::string::npos ? '?' : '&';
    url.append(name).append("=").append(value);
  }
  return url;
}

OpenedStore open_postgres_store(const std::string& url, const StoreLimits& limits) {
  if (!is_postgres_url(url)) return {std::nullopt, "not a postgresql:// database URL"};
  auto pool = std::make_shared<Pool>();
  pool->limits = {std::max<std::size_t>(1, limits.connections), limits.timeout};
  pool->url = postgres_url_with_defaults(url, pool->limits.timeout);
  std::string failure;
  Connection first = take_connection(*pool, Clock::now() + pool->limits.timeout, failure);
  if (!first) return {std::nullopt, "cannot connect to the database: " + failure};
  give_back(*pool, std::move(first));
  return {make_store(pool), {}};
}

}  // namespace marlune::server
