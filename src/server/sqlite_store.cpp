#include "server/sqlite_store.hpp"

#include <array>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/sqlite.hpp"

namespace marlune::server {

namespace {

constexpr std::string_view kScheme = "sqlite:";

// Each migration takes the schema from the version before it to its own, its position + 1: one
// script of fixed statements. The tables, columns and index names are the PostgreSQL store's.
constexpr std::array<std::string_view, 2> kMigrations = {
    R"(
CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,
  key_hash TEXT NOT NULL UNIQUE, active INTEGER NOT NULL, created_at INTEGER NOT NULL,
  session INTEGER NOT NULL DEFAULT 0, last_play_id INTEGER);
CREATE TABLE codes (code_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users (id),
  expires_at INTEGER NOT NULL);
CREATE INDEX codes_by_user ON codes (user_id);
CREATE TABLE plays (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users (id),
  music TEXT NOT NULL, videoid TEXT NOT NULL, phone_time TEXT NOT NULL,
  server_time INTEGER NOT NULL, session INTEGER NOT NULL);
CREATE INDEX plays_by_user ON plays (user_id, id);
CREATE TABLE catalogue (position INTEGER PRIMARY KEY, title TEXT NOT NULL, artist TEXT NOT NULL,
  album TEXT, name TEXT NOT NULL, videoid TEXT NOT NULL);
CREATE TABLE catalogue_version (id INTEGER PRIMARY KEY CHECK (id = 1), number INTEGER NOT NULL,
  replaced_at INTEGER NOT NULL);
INSERT INTO catalogue_version VALUES (1, 0, 0);
)",
    // A user's latest play is found through plays_by_user; the expired codes through their index.
    R"(
ALTER TABLE users DROP COLUMN last_play_id;
CREATE INDEX codes_by_expiry ON codes (expires_at);
)",
};

// A write that leaves the data as it was, for check_writable: SQLite skips a row set to what it
// holds, so the version goes up and back down in one transaction, whose commit writes the page.
constexpr std::string_view kVersionUp = "UPDATE catalogue_version SET number = number + 1";
constexpr std::string_view kVersionDown = "UPDATE catalogue_version SET number = number - 1";

std::string text_at(sqlite3_stmt* row, int index) { return column_text(row, index).value_or(""); }

std::int64_t integer_at(sqlite3_stmt* row, int index) { return sqlite3_column_int64(row, index); }

struct Pool {
  std::string path;
  std::mutex mutex;
  std::vector<SqliteConnection> idle;
  // Writers of this process take turns here rather than in SQLite's busy handler, which sleeps.
  std::mutex writer;
};

using SharedPool = std::shared_ptr<Pool>;

StoreResult<SqliteConnection> open_connection(const std::string& path) {
  OpenedDatabase opened =
      open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!opened.connection) return {nullptr, "cannot open " + path + ": " + opened.failure};
  sqlite3* db = opened.connection.get();
  // WAL lets readers go on while one writer commits; NORMAL syncs at checkpoints, so a power cut
  // can lose the last commits but never the file.
  for (const std::string_view pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
    if (StoreFailure failure = execute(db, pragma)) {
      return {nullptr, path + ": " + *failure};
    }
  }
  return {std::move(opened.connection), std::nullopt};
}

// Runs `work` on a connection of the pool, opened when none is idle, and puts it back after.
template <typename T>
StoreResult<T> with_connection(Pool& pool, const std::function<StoreResult<T>(sqlite3*)>& work) {
  SqliteConnection connection;
  {
    const std::lock_guard lock(pool.mutex);
    if (!pool.idle.empty()) {
      connection = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
  }
  if (!connection) {
    StoreResult<SqliteConnection> opened = open_connection(pool.path);
    if (opened.failure) return {T{}, opened.failure};
    connection = std::move(opened.value);
  }
  StoreResult<T> result = work(connection.get());
  const std::lock_guard lock(pool.mutex);
  pool.idle.push_back(std::move(connection));
  return result;
}

// One write transaction: `work` runs between BEGIN IMMEDIATE and COMMIT, and a failure, a throw
// or `work` saying so (its `rolled_back`) rolls it back.
template <typename T>
struct Written {
  StoreResult<T> result;
  bool keep = true;  // false: roll back, with the result as it is
};

template <typename T>
StoreResult<T> in_transaction(Pool& pool, const std::function<Written<T>(sqlite3*)>& work) {
  const std::lock_guard turn(pool.writer);
  return with_connection<T>(pool, [&work](sqlite3* db) -> StoreResult<T> {
    if (StoreFailure failure = execute(db, "BEGIN IMMEDIATE")) return {T{}, failure};
    Written<T> written;
    try {
      written = work(db);
    } catch (...) {
      execute(db, "ROLLBACK");
      throw;
    }
    if (written.result.failure || !written.keep) {
      execute(db, "ROLLBACK");
      return written.result;
    }
    if (StoreFailure failure = execute(db, "COMMIT")) {
      execute(db, "ROLLBACK");
      return {T{}, failure};
    }
    return written.result;
  });
}

template <typename T>
StoreResult<T> reading(Pool& pool, const std::function<StoreResult<T>(sqlite3*)>& work) {
  return with_connection<T>(pool, work);
}

StoreResult<int> migrate(Pool& pool) {
  const int newest = static_cast<int>(kMigrations.size());
  StoreResult<int> reached = reading<int>(pool, [](sqlite3* db) -> StoreResult<int> {
    int version = 0;
    StoreFailure failure = for_each_row(db, "PRAGMA user_version", [&version](sqlite3_stmt* row) {
      version = static_cast<int>(integer_at(row, 0));
    });
    return {version, failure};
  });
  if (reached.failure) return reached;
  if (reached.value > newest) {
    return {reached.value, "the database's schema version " + std::to_string(reached.value) +
                               " is newer than this server's " + std::to_string(newest)};
  }
  for (int version = reached.value + 1; version <= newest; ++version) {
    const std::string_view script = kMigrations[static_cast<std::size_t>(version - 1)];
    StoreResult<int> applied = in_transaction<int>(pool, [&](sqlite3* db) -> Written<int> {
      int current = 0;
      if (StoreFailure failure = for_each_row(
              db, "PRAGMA user_version",
              [&current](sqlite3_stmt* row) { current = static_cast<int>(integer_at(row, 0)); })) {
        return {{0, failure}};
      }
      if (current >= version) return {{current, std::nullopt}, false};  // another process did it
      if (StoreFailure failure = execute_script(db, script)) return {{0, failure}};
      // The version is this program's own number, never outside input.
      return {{version, execute(db, "PRAGMA user_version = " + std::to_string(version))}};
    });
    if (applied.failure) {
      return {version - 1, "migration to schema version " + std::to_string(version) +
                               " failed: " + *applied.failure};
    }
  }
  return {newest, std::nullopt};
}

// The user of `name`: their id, or 0 when there is none.
StoreFailure find_user_id(sqlite3* db, const std::string& name, std::int64_t& id) {
  id = 0;
  return for_each_row(db, "SELECT id FROM users WHERE name = ?", {name},
                      [&id](sqlite3_stmt* row) { id = integer_at(row, 0); });
}

// Revokes `name`'s user, or with `new_key` gives them that key and makes them active; either way
// drops their unused codes.
StoreResult<UserChange> change_user(Pool& pool, const std::string& name,
                                    const std::optional<SecretHash>& new_key) {
  return in_transaction<UserChange>(pool, [&](sqlite3* db) -> Written<UserChange> {
    std::int64_t id = 0;
    if (StoreFailure failure = find_user_id(db, name, id)) return {{{}, failure}};
    if (id == 0) return {{UserChange::kNoSuchUser, std::nullopt}};
    StoreFailure failure =
        new_key
            ? execute(db, "UPDATE users SET key_hash = ?, active = 1 WHERE id = ?", {*new_key, id})
            : execute(db, "UPDATE users SET active = 0 WHERE id = ?", {id});
    if (failure) return {{{}, failure}};
    return {{UserChange::kDone, execute(db, "DELETE FROM codes WHERE user_id = ?", {id})}};
  });
}

Play play_at(sqlite3_stmt* row, int first) {
  return {.user = text_at(row, first),
          .music = text_at(row, first + 1),
          .videoid = text_at(row, first + 2),
          .phone_time = text_at(row, first + 3),
          .server_time = integer_at(row, first + 4),
          .session = integer_at(row, first + 5)};
}

constexpr std::string_view kPlayColumns =
    "u.name, p.music, p.videoid, p.phone_time, p.server_time, p.session";

StoreResult<ReportOutcome> accept_report(Pool& pool, const ReportToStore& report) {
  return in_transaction<ReportOutcome>(pool, [&report](sqlite3* db) -> Written<ReportOutcome> {
    std::int64_t user_id = 0;
    if (StoreFailure failure = for_each_row(
            db,
            // The user is looked up by its key, not listed: an IN (SELECT ...) over all
            // active users scanned the whole table for every report.
            "DELETE FROM codes WHERE code_hash = ? AND expires_at > ? AND EXISTS "
            "(SELECT 1 FROM users WHERE users.id = codes.user_id AND users.active = 1) "
            "RETURNING user_id",
            {report.code_hash, report.received_at},
            [&user_id](sqlite3_stmt* row) { user_id = integer_at(row, 0); })) {
      return {{{}, failure}};
    }
    if (user_id == 0) return {{ReportOutcome::kCodeRefused, std::nullopt}, false};
    const Report& sent = report.report;
    const std::int64_t reset = sent.resetstatus ? 1 : 0;
    StoreFailure failure = execute(
        db, "UPDATE users SET session = session + 1 WHERE id = ? AND (? = 1 OR session = 0)",
        {user_id, reset});
    if (!failure) {
      failure =
          execute(db,
                  "INSERT INTO plays (user_id, music, videoid, phone_time, server_time, session) "
                  "SELECT id, ?, ?, ?, ?, session FROM users WHERE id = ?",
                  {sent.music, sent.videoid, sent.time, report.received_at, user_id});
    }
    if (failure) return {{{}, failure}};
    return {{ReportOutcome::kAccepted, std::nullopt}};
  });
}

StoreResult<CatalogueVersion> version_of(sqlite3* db) {
  CatalogueVersion version;
  StoreFailure failure = for_each_row(
      db, "SELECT number, replaced_at FROM catalogue_version", [&version](sqlite3_stmt* row) {
        version = {.number = integer_at(row, 0), .replaced_at = integer_at(row, 1)};
      });
  return {version, failure};
}

StoreResult<CatalogueVersion> replace_catalogue(Pool& pool, const std::vector<CatalogueSong>& songs,
                                                UnixSeconds now) {
  return in_transaction<CatalogueVersion>(pool, [&](sqlite3* db) -> Written<CatalogueVersion> {
    if (StoreFailure failure = execute(db, "DELETE FROM catalogue")) return {{{}, failure}};
    std::int64_t position = 0;
    for (const CatalogueSong& song : songs) {
      if (StoreFailure failure = execute(db, "INSERT INTO catalogue VALUES (?, ?, ?, ?, ?, ?)",
                                         {++position, song.title, song.artist, nullable(song.album),
                                          song.name, song.videoid})) {
        return {{{}, failure}};
      }
    }
    if (StoreFailure failure = execute(
            db, "UPDATE catalogue_version SET number = number + 1, replaced_at = ?", {now})) {
      return {{{}, failure}};
    }
    return {version_of(db)};
  });
}

StoreResult<Catalogue> read_catalogue(Pool& pool) {
  return reading<Catalogue>(pool, [](sqlite3* db) -> StoreResult<Catalogue> {
    // One read transaction, so the songs and their version agree.
    Catalogue catalogue;
    if (StoreFailure failure = execute(db, "BEGIN")) return {{}, failure};
    StoreResult<CatalogueVersion> version = version_of(db);
    StoreFailure failure = version.failure;
    if (!failure) {
      catalogue.version = version.value;
      failure = for_each_row(
          db, "SELECT title, artist, album, name, videoid FROM catalogue ORDER BY position",
          [&catalogue](sqlite3_stmt* row) {
            catalogue.songs.push_back({.title = text_at(row, 0),
                                       .artist = text_at(row, 1),
                                       .album = column_text(row, 2),
                                       .name = text_at(row, 3),
                                       .videoid = text_at(row, 4)});
          });
    }
    execute(db, "COMMIT");
    return {std::move(catalogue), failure};
  });
}

Store make_store(const SharedPool& pool) {
  Store store;
  store.migrate = [pool] { return migrate(*pool); };
  store.add_user = [pool](const std::string& name, const SecretHash& key_hash, UnixSeconds now) {
    return in_transaction<UserChange>(*pool, [&](sqlite3* db) -> Written<UserChange> {
      bool added = false;
      StoreFailure failure =
          for_each_row(db,
                       "INSERT INTO users (name, key_hash, active, created_at) VALUES (?, ?, 1, ?) "
                       "ON CONFLICT (name) DO NOTHING RETURNING id",
                       {name, key_hash, now}, [&added](sqlite3_stmt*) { added = true; });
      return {{added ? UserChange::kDone : UserChange::kNameTaken, failure}};
    });
  };
  store.list_users = [pool] {
    return reading<std::vector<User>>(*pool, [](sqlite3* db) -> StoreResult<std::vector<User>> {
      std::vector<User> users;
      StoreFailure failure =
          for_each_row(db, "SELECT name, active, created_at FROM users ORDER BY name",
                       [&users](sqlite3_stmt* row) {
                         users.push_back({.name = text_at(row, 0),
                                          .active = integer_at(row, 1) != 0,
                                          .created_at = integer_at(row, 2)});
                       });
      return {std::move(users), failure};
    });
  };
  store.revoke_user = [pool](const std::string& name) {
    return change_user(*pool, name, std::nullopt);
  };
  store.rotate_key = [pool](const std::string& name, const SecretHash& key_hash) {
    return change_user(*pool, name, key_hash);
  };
  store.active_user = [pool](const SecretHash& key_hash) {
    using Found = std::optional<ActiveUser>;
    return reading<Found>(*pool, [&key_hash](sqlite3* db) -> StoreResult<Found> {
      Found user;
      StoreFailure failure =
          for_each_row(db, "SELECT id, name FROM users WHERE key_hash = ? AND active = 1",
                       {key_hash}, [&user](sqlite3_stmt* row) {
                         user = ActiveUser{.id = integer_at(row, 0), .name = text_at(row, 1)};
                       });
      return {std::move(user), failure};
    });
  };
  store.issue_code = [pool](const IssuedCode& code) {
    return in_transaction<bool>(
               *pool,
               [&code](sqlite3* db) -> Written<bool> {
                 return {{true, execute(db, "INSERT INTO codes VALUES (?, ?, ?)",
                                        {code.code_hash, code.user_id, code.expires_at})}};
               })
        .failure;
  };
  store.accept_report = [pool](const ReportToStore& report) {
    return accept_report(*pool, report);
  };
  store.remove_expired_codes = [pool](UnixSeconds now) {
    return in_transaction<std::int64_t>(*pool, [now](sqlite3* db) -> Written<std::int64_t> {
      StoreFailure failure = execute(db, "DELETE FROM codes WHERE expires_at <= ?", {now});
      return {{sqlite3_changes64(db), failure}};
    });
  };
  store.now_playing = [pool](const std::optional<std::string>& user) {
    using Rows = std::vector<NowPlaying>;
    return reading<Rows>(*pool, [&user](sqlite3* db) -> StoreResult<Rows> {
      Rows rows;
      StoreFailure failure = for_each_row(
          db,
          "SELECT u.name, p.id IS NOT NULL, " + std::string(kPlayColumns) +
              " FROM users u LEFT JOIN plays p"
              " ON p.id = (SELECT max(id) FROM plays WHERE user_id = u.id)"
              " WHERE u.active = 1 AND (?1 IS NULL OR u.name = ?1) ORDER BY u.name",
          {nullable(user)}, [&rows](sqlite3_stmt* row) {
            NowPlaying& now =
                rows.emplace_back(NowPlaying{.user = text_at(row, 0), .last = std::nullopt});
            if (integer_at(row, 1) != 0) now.last = play_at(row, 2);
          });
      return {std::move(rows), failure};
    });
  };
  store.recent_plays = [pool](const PlayFilter& filter) {
    using Rows = std::vector<Play>;
    return reading<Rows>(*pool, [&filter](sqlite3* db) -> StoreResult<Rows> {
      Rows rows;
      StoreFailure failure =
          for_each_row(db,
                       "SELECT " + std::string(kPlayColumns) +
                           " FROM plays p JOIN users u ON u.id = p.user_id"
                           " WHERE u.active = 1 AND (?1 IS NULL OR u.name = ?1)"
                           " ORDER BY p.id DESC LIMIT ?2",
                       {nullable(filter.user), filter.limit},
                       [&rows](sqlite3_stmt* row) { rows.push_back(play_at(row, 0)); });
      return {std::move(rows), failure};
    });
  };
  store.most_played = [pool](const PlayFilter& filter) {
    using Rows = std::vector<SongPlays>;
    return reading<Rows>(*pool, [&filter](sqlite3* db) -> StoreResult<Rows> {
      Rows rows;
      // With max() as the one min/max aggregate, SQLite takes p.videoid from the latest row.
      StoreFailure failure =
          for_each_row(db,
                       "SELECT p.music, p.videoid, count(*) AS plays, max(p.id)"
                       " FROM plays p JOIN users u ON u.id = p.user_id"
                       " WHERE u.active = 1 AND (?1 IS NULL OR u.name = ?1)"
                       " GROUP BY p.music ORDER BY plays DESC, p.music LIMIT ?2",
                       {nullable(filter.user), filter.limit}, [&rows](sqlite3_stmt* row) {
                         rows.push_back({.music = text_at(row, 0),
                                         .videoid = text_at(row, 1),
                                         .plays = integer_at(row, 2)});
                       });
      return {std::move(rows), failure};
    });
  };
  store.replace_catalogue = [pool](const std::vector<CatalogueSong>& songs, UnixSeconds now) {
    return replace_catalogue(*pool, songs, now);
  };
  store.read_catalogue = [pool] { return read_catalogue(*pool); };
  store.catalogue_version = [pool] {
    return reading<CatalogueVersion>(*pool, [](sqlite3* db) { return version_of(db); });
  };
  store.check_writable = [pool] {
    return in_transaction<bool>(*pool,
                                [](sqlite3* db) -> Written<bool> {
                                  StoreFailure failure = execute(db, kVersionUp);
                                  if (!failure) failure = execute(db, kVersionDown);
                                  return {{true, failure}};
                                })
        .failure;
  };
  return store;
}

}  // namespace

OpenedStore open_sqlite_store(const std::string& url, const StoreLimits& /*limits*/) {
  if (url.rfind(kScheme, 0) != 0 || url.size() == kScheme.size()) {
    return {std::nullopt, "not a sqlite:PATH database URL"};
  }
  auto pool = std::make_shared<Pool>();
  pool->path = url.substr(kScheme.size());
  // The file is made, and put in WAL mode, at once, so that a bad path fails here.
  StoreResult<SqliteConnection> first = open_connection(pool->path);
  if (first.failure) return {std::nullopt, *first.failure};
  pool->idle.push_back(std::move(first.value));
  return {make_store(pool), {}};
}

}  // namespace marlune::server
