// The service's fixed numbers, in one table: the loop's counts and pauses, and the bounds that
// keep a slow server, a runaway `dumpsys` or a file other apps can write from holding the
// service or filling the phone's memory. None can be changed at run time. Numbers that only size
// one unit's own buffers or steps stay beside that code (the resolver's message sizes, SQLite's
// deadline steps). The fixed paths are in storage/locations.hpp. One number is a build setting,
// a CMake cache variable: the largest catalogue downloaded (MARLUNE_CATALOGUE_LIMIT_MIB).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace marlune {

// --- The loop (tracker/tracker_loop.cpp) ---
// From this count of stable cycles on (the counter `a`), a cycle walks the catalogue.
inline constexpr std::uint64_t kCountBeforeWalking = 3;
// A matching entry reached at exactly this count is recorded as played.
inline constexpr std::uint64_t kCountOfAPlay = 12;
// The pause between a cycle's second and third samples.
inline constexpr std::chrono::seconds kSamplePause{5};
// The pause after a failed dump, so that a missing `dumpsys` cannot spin the CPU.
inline constexpr std::chrono::seconds kDumpFailurePause{1};
// The pause after a cycle given up for want of memory, so that a phone short of memory is not
// spun on by cycles that end at once.
inline constexpr std::chrono::seconds kOutOfMemoryPause{1};
// The longest pause after a cycle whose first sample is none that MARLUNE_IDLE_PAUSE_MS may ask
// for: unset, there is none.
inline constexpr std::chrono::milliseconds kMostIdlePause{10'000};

// --- The probe (probe/now_playing.cpp) ---
// A dump still running after this is killed.
inline constexpr std::chrono::milliseconds kDumpTimeLimit{30'000};
// The largest dump read. A phone's dump is some kilobytes; this leaves room for any real one and
// still keeps a runaway `dumpsys` from filling the phone's memory: a longer dump is killed as
// soon as it passes this, and fails like any other failed dump.
inline constexpr std::size_t kDumpSizeLimit = std::size_t{64} << 20;

// --- The HTTP client (net/https_client.cpp) ---
inline constexpr std::chrono::seconds kConnectTimeout{30};
// A transfer moving under 1 byte/s this long fails.
inline constexpr std::chrono::seconds kStallTimeout{60};
// A whole exchange with the status server, every redirect included, from before its first name
// lookup: each hop's lookup and transfer take their time out of it.
inline constexpr std::chrono::seconds kExchangeTimeout{90};
// One lookup through the phone's resolver daemon, from the connect to the reply's last byte, at
// most: the exchange's time left may end it sooner.
inline constexpr std::chrono::milliseconds kLookupTimeout{10'000};
inline constexpr int kMaxRedirects = 30;
// All the header lines of one answer.
inline constexpr std::size_t kHeaderLimit = std::size_t{256} * 1024;
// An answer kept in memory stays this small unless a request says otherwise.
inline constexpr std::uint64_t kKeptBodyLimit = std::uint64_t{64} * 1024;

// --- The status server (status/) ---
// A verification code's length, in code points.
inline constexpr std::size_t kVerificationCodeLength = 64;
// A code is 64 characters, so a longer answer to the key is a broken one.
inline constexpr std::uint64_t kKeyAnswerLimit = std::uint64_t{64} * 1024;
// The answer to a report is never used and is dropped as it arrives, so it costs no memory; a
// status page is some KiB, and an answer longer than this is a broken one, which fails the report
// at once instead of holding the loop until the exchange's time-out.
inline constexpr std::uint64_t kReportAnswerLimit = std::uint64_t{1} << 20;
// The longest key read, in bytes. A user's key is a line or two; a file longer than this is not
// a key, and reading stops there instead of holding whatever the file grows to.
inline constexpr std::size_t kKeySizeLimit = std::size_t{64} << 10;

// --- The catalogue (storage/catalogue.cpp, storage/catalogue_download.cpp) ---
// The download's total time-out, redirects included: room for the largest catalogue on a slow
// mobile connection, while a trickling server cannot hold the service for good. Its size limit
// is the build setting MARLUNE_CATALOGUE_LIMIT_MIB (decoded bytes).
inline constexpr std::chrono::seconds kCatalogueTimeout{30 * 60};
// The page cache of a walk, in KiB: one pass reads each page once.
inline constexpr int kCataloguePageCacheKib = 64;
// A bound on trusting the largest rowid as the number of rows to make room for.
inline constexpr std::int64_t kMostRowsReserved = 1 << 18;
// The most the loaded catalogue's entries may take in memory: some 270,000 songs shaped like
// the benchmark's 10,000.
inline constexpr std::size_t kMostCatalogueBytes = std::size_t{64} << 20;

// --- SQLite, for both databases (storage/sqlite.cpp): what one file can make the service spend ---
// How long another process's lock is waited for before a statement fails.
inline constexpr int kBusyTimeoutMilliseconds = 5000;
// The longest text or blob, and the largest row as stored (SQLITE_LIMIT_LENGTH); a song's
// fields are a few hundred bytes.
inline constexpr int kMostValueBytes = 1'000'000;
// The longest statement of a file's schema (SQLITE_LIMIT_SQL_LENGTH).
inline constexpr int kMostStatementBytes = 100'000;
// The deepest expression of a file's schema (SQLITE_LIMIT_EXPR_DEPTH).
inline constexpr int kMostExpressionDepth = 100;
// The longest pattern of LIKE or GLOB in a file's schema (SQLITE_LIMIT_LIKE_PATTERN_LENGTH): one
// match costs up to the text's length times the pattern's.
inline constexpr int kMostPatternBytes = 50;
// The longest program a statement compiles to, in instructions (SQLITE_LIMIT_VDBE_OP).
inline constexpr int kMostProgramLength = 25'000;
// All the memory SQLite holds at once, in the whole process once an untrusted file has been
// opened (sqlite3_hard_heap_limit64): page caches of a few MiB and one row at a time are all
// the service needs.
inline constexpr std::int64_t kMostSqliteHeapBytes = std::int64_t{32} << 20;
// A walk of the catalogue and a record of a play each end by this time after their open,
// lock waits included: room for the busy time-out and then seconds of work, where a walk of
// 10,000 songs takes milliseconds.
inline constexpr std::chrono::milliseconds kWalkDeadline{10'000};
inline constexpr std::chrono::milliseconds kRecordDeadline{10'000};

// --- marlune-plays (storage/play_tallies.cpp): what one count.db can make it spend ---
// A store holds a row per song ever played, and the largest catalogue loaded holds some
// 270,000 songs: twice that is room for years of catalogues, and a store past it is refused.
inline constexpr std::size_t kMostTallyRows = std::size_t{1} << 19;
// The most its tallies may take in memory, names included: 270,000 songs of 40-byte names take
// some 21 MiB, where a count.db of 270 MB once took 800 MB.
inline constexpr std::size_t kMostTallyBytes = std::size_t{32} << 20;
// Reading the store ends by this time after its open, lock waits included, as a record does.
inline constexpr std::chrono::milliseconds kTallyReadDeadline{10'000};

// --- The process (tracker/main.cpp) ---
// glibc raises its mmap threshold after the first large block is freed, and then keeps up to
// twice that much freed heap: one dump of many megabytes would stay resident for the rest of a
// run of months. A fixed threshold gives every large block back as soon as it is freed.
inline constexpr int kMmapThresholdBytes = 128 * 1024;

}  // namespace marlune
