// The server's storage seam: everything marlune-server keeps (users and their key hashes, the
// verification codes it issued, the reports, the catalogue, the schema's version) as one record
// of functions over plain records. Each store (SQLite, PostgreSQL) fills the record; the server
// and one behaviour suite use nothing else, so every store behaves the same.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace marlune::server {

// None on success, otherwise why the store failed (the database was unreachable, a statement
// failed): one line for the owner's log. A reason never holds a bound value, so never a key, a
// code or a hash. A store failure is no refusal: the server answers it with 503.
using StoreFailure = std::optional<std::string>;

// A value, or why the store could not give it; `value` is meaningful only without `failure`.
template <typename T>
struct StoreResult {
  T value{};
  StoreFailure failure;
};

// Unix time in whole seconds, of the server's own clock unless named otherwise.
using UnixSeconds = std::int64_t;

// The lower-case hexadecimal SHA-256 of a key or of a code (64 characters): the store never sees
// either in clear.
using SecretHash = std::string;

// --- Users ---

struct User {
  std::string name;
  bool active = true;  // false once revoked
  UnixSeconds created_at = 0;
};

// The user a key belongs to, for binding a code to them.
struct ActiveUser {
  std::int64_t id = 0;
  std::string name;
};

enum class UserChange {
  kDone,
  kNoSuchUser,  // for revoke and rotate
  kNameTaken,   // for add
};

// --- Codes and reports ---

struct IssuedCode {
  std::int64_t user_id = 0;
  SecretHash code_hash;
  UnixSeconds expires_at = 0;  // the code is valid while now < expires_at
};

// A status report as the phone sent it; texts are kept exactly as received.
struct Report {
  std::string music;
  std::string time;  // the phone's own "time" member, unparsed
  std::string videoid;
  bool resetstatus = false;  // "true": this report opens a new listening session
};

struct ReportToStore {
  SecretHash code_hash;
  Report report;
  UnixSeconds received_at = 0;  // the server's own time, also "now" for the code's expiry
};

enum class ReportOutcome {
  kAccepted,
  // No valid unused code of an active user has this hash: unknown, used already, expired, or its
  // user revoked or given a new key since. Nothing was stored.
  kCodeRefused,
};

// One stored report: a row of the history, and the user's now-playing while it is their last.
struct Play {
  std::string user;
  std::string music;
  std::string videoid;
  std::string phone_time;
  UnixSeconds server_time = 0;
  // The user's listening session, counted from 1: a report with resetstatus "true", or the
  // user's first report, opens the next one.
  std::int64_t session = 0;
};

// --- Dashboard reads ---

struct NowPlaying {
  std::string user;
  std::optional<Play> last;  // none until the user's first report
};

struct SongPlays {
  std::string music;
  std::string videoid;  // of the song's latest report
  std::int64_t plays = 0;
};

// Which reports a dashboard read looks at.
struct PlayFilter {
  std::optional<std::string> user;  // none: every user
  std::int64_t limit = 20;          // the most rows given back
};

// --- The catalogue ---

// One song as the owner imports it; the phones' display name is title, artist and album (or
// "Music" when there is none), joined by ", ".
struct CatalogueSong {
  std::string title;
  std::string artist;
  std::optional<std::string> album;  // none: no album
  std::string name;                  // what the phone reports and counts
  std::string videoid;
};

struct CatalogueVersion {
  std::int64_t number = 0;     // 0 before the first import; grows with every replacement
  UnixSeconds replaced_at = 0;  // the time of that replacement
};

struct Catalogue {
  CatalogueVersion version;
  std::vector<CatalogueSong> songs;  // in import order
};

// Every operation blocks until done and may be called from several threads at once; a record
// is cheap to copy and its copies share one store, which lives while any copy does.
struct Store {
  // Applies every schema migration not applied yet, in order, each in a transaction of its own;
  // gives the schema version reached. Called once at every start, before any other operation.
  std::function<StoreResult<int>()> migrate;

  // Users. A revoked user keeps their name and history; revoke and rotate also drop the user's
  // unused codes, and rotate makes a revoked user active again with the new key.
  std::function<StoreResult<UserChange>(const std::string& name, const SecretHash& key_hash,
                                        UnixSeconds now)>
      add_user;
  std::function<StoreResult<std::vector<User>>()> list_users;  // by name
  std::function<StoreResult<UserChange>(const std::string& name)> revoke_user;
  std::function<StoreResult<UserChange>(const std::string& name, const SecretHash& key_hash)>
      rotate_key;
  // The active user whose key has this hash, or none.
  std::function<StoreResult<std::optional<ActiveUser>>(const SecretHash& key_hash)> active_user;

  // Codes and reports.
  std::function<StoreFailure(const IssuedCode& code)> issue_code;
  // One atomic step: consumes the code (valid, unused, its user active) and stores the report as
  // that user's now-playing and one history row; either all of it happens or nothing does, and
  // of several calls with one code at once exactly one is accepted.
  std::function<StoreResult<ReportOutcome>(const ReportToStore& report)> accept_report;
  // Removes the codes that expired by `now`; gives how many.
  std::function<StoreResult<std::int64_t>(UnixSeconds now)> remove_expired_codes;

  // Dashboard reads. They are public, so they show active users alone: a revoked user's plays
  // stay stored (user list still names them) but no read gives them, as if there were no such
  // user, until a rotation makes the user active again.
  std::function<StoreResult<std::vector<NowPlaying>>(const std::optional<std::string>& user)>
      now_playing;  // active users by name; only the one user when given
  std::function<StoreResult<std::vector<Play>>(const PlayFilter& filter)> recent_plays;  // newest first
  // Songs by number of reports, most first, ties by name.
  std::function<StoreResult<std::vector<SongPlays>>(const PlayFilter& filter)> most_played;

  // The catalogue, replaced whole in one transaction; gives the new version.
  std::function<StoreResult<CatalogueVersion>(const std::vector<CatalogueSong>& songs, UnixSeconds now)>
      replace_catalogue;
  std::function<StoreResult<Catalogue>()> read_catalogue;
  std::function<StoreResult<CatalogueVersion>()> catalogue_version;

  // Commits a write that leaves the data as it was (to the catalogue version's row): none when
  // the store can take writes now, else why not (a full disk, a read-only file, a database that
  // does not answer). For readiness checks.
  std::function<StoreFailure()> check_writable;
};

// How long one store operation may wait on a database server before it fails: a few seconds,
// the same as SQLite's own busy time-out, far beyond the milliseconds a healthy statement takes,
// and well within the server's drain on stop and the phone's own time-outs, so that a request
// meeting a hung database is answered 503 while its client still waits.
inline constexpr std::chrono::seconds kDefaultStoreTimeout{5};

// What a store's open is told about its use. The embedded store needs neither: it opens a
// connection per thread at work, and waits on other processes with SQLite's busy time-out.
struct StoreLimits {
  // The most connections open at once: one for each thread that calls the store at a time.
  std::size_t connections = 2;
  // The bound on one operation: waiting for a connection, connecting, its statements.
  std::chrono::seconds timeout = kDefaultStoreTimeout;
};

// Opens the store at a database URL within `limits`, or says why it could not; the store's own
// open does not migrate.
struct OpenedStore {
  std::optional<Store> store;
  std::string failure;  // when `store` is none
};
using StoreFactory = std::function<OpenedStore(const std::string& url, const StoreLimits& limits)>;

}  // namespace marlune::server
