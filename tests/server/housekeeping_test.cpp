// The housekeeping's faults, over a real SQLite store: a catalogue that cannot be read or built
// leaves the last one served and its reason kept and logged once, until the newest is served;
// what the work throws is a reason too; a failing sweep is logged once per reason.
#include "server/housekeeping.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "server/store_url.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kDirectory = "/tmp/housekeeping-catalogue";

// Runs the housekeeping without a server or a thread: the tests call refresh_catalogue and
// sweep_expired_codes themselves, then read the outcome from state_.catalogue and from the lines
// the log callback gathers.
class Housekeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    test::require_sandbox();
    test::make_directories(kDirectory);
    start_afresh();
  }

  // A new store, nothing served, nothing logged.
  void start_afresh() {
    // Counted up so that each call in the process opens a file of its own; version numbers then
    // start at 1 again for each case of a table.
    static int made = 0;
    OpenedStore opened = open_store("sqlite:/tmp/housekeeping-" + std::to_string(++made) + ".db");
    ASSERT_TRUE(opened.store) << opened.failure;
    state_.store = *opened.store;
    state_.settings.catalogue_directory = kDirectory;
    state_.clock = [] { return UnixSeconds{1'700'000'000}; };
    state_.log = [this](const std::string& line) { lines_.push_back(line); };
    // state_ outlives a case of a table, so what the case before published must go too, or its
    // version 2 would still be served here.
    state_.catalogue.current = nullptr;
    state_.catalogue.failure.clear();
    lines_.clear();
  }

  // Replaces the whole catalogue by a single song; in a fresh store the first import makes version
  // 1 and the second version 2.
  void import(const std::string& name) const {
    ASSERT_FALSE(state_.store.replace_catalogue({{"Title", "Artist", {}, name, "v"}}, 0).failure);
  }

  // 0 stands for no catalogue served.
  std::int64_t served_version() {
    const std::lock_guard lock(state_.catalogue.mutex);
    return state_.catalogue.current ? state_.catalogue.current->version.number : 0;
  }

  std::string failure() {
    const std::lock_guard lock(state_.catalogue.mutex);
    return state_.catalogue.failure;
  }

  ServerState state_;
  std::vector<std::string> lines_;
};

TEST_F(Housekeeping, AnUnbuildableCatalogueLeavesTheLastOneServedUntilItBuilds) {
  import("one");
  refresh_catalogue(state_);
  import("two");
  state_.settings.catalogue_directory = "/tmp/no-such-directory";
  // Three rounds with the same fault must add one line to the log, not three, while version 1
  // stays served.
  for (int round = 0; round < 3; ++round) refresh_catalogue(state_);
  EXPECT_EQ(served_version(), 1);
  const std::string reason =
      "catalogue version 2 not published: cannot create "
      "/tmp/no-such-directory/music.db.new-" +
      std::to_string(::getpid()) + ": No such file or directory";
  EXPECT_EQ(failure(), reason);

  // Nothing is imported again: the version that failed is tried anew and published once its
  // directory exists.
  state_.settings.catalogue_directory = kDirectory;
  refresh_catalogue(state_);
  EXPECT_EQ(served_version(), 2);
  EXPECT_THAT(failure(), IsEmpty());
  EXPECT_THAT(lines_, ElementsAre("catalogue version 1 published: 1 songs", reason,
                                  "catalogue version 2 published: 1 songs"));
}

TEST_F(Housekeeping, StoreFailuresAndThrowsKeepTheLastCatalogueAndAreLoggedOnce) {
  const struct {
    const char* fault;
    bool newer;  // a newer catalogue waits to be published
    std::function<void(Store&)> breaks;
    std::string reason;
    // Where no newer catalogue waits, nothing is published on recovery, so a line of its own tells
    // of it; otherwise the publishing line does.
    std::string recovered;
  } cases[] = {
      {"the version unreadable", false,
       [](Store& store) {
         store.catalogue_version = [] {
           return StoreResult<CatalogueVersion>{{}, "the disk is gone"};
         };
       },
       "cannot read the catalogue's version: the disk is gone",
       "the catalogue served is the newest again"},
      {"the songs unreadable", true,
       [](Store& store) {
         store.read_catalogue = [] { return StoreResult<Catalogue>{{}, "the disk is gone"}; };
       },
       "catalogue version 2 not published: the disk is gone",
       "catalogue version 2 published: 1 songs"},
      {"an allocation failure", true,
       [](Store& store) {
         store.read_catalogue = []() -> StoreResult<Catalogue> { throw std::bad_alloc(); };
       },
       "cannot publish the catalogue: std::bad_alloc", "catalogue version 2 published: 1 songs"},
  };
  for (const auto& c : cases) {
    start_afresh();
    import("one");
    refresh_catalogue(state_);
    if (c.newer) import("two");
    // Copied before the fault goes in: the store's operations are replaceable members, and this
    // copy brings the working ones back.
    const Store working = state_.store;
    c.breaks(state_.store);
    lines_.clear();
    refresh_catalogue(state_);
    refresh_catalogue(state_);
    EXPECT_EQ(served_version(), 1) << c.fault;
    EXPECT_EQ(failure(), c.reason) << c.fault;

    state_.store = working;
    refresh_catalogue(state_);
    EXPECT_THAT(failure(), IsEmpty()) << c.fault;
    EXPECT_THAT(lines_, ElementsAre(c.reason, c.recovered)) << c.fault;
  }
}

TEST_F(Housekeeping, ASweepFailureIsLoggedOncePerReason) {
  // An empty entry is a sweep that succeeds. Six sweeps give four lines: the second "locked" and
  // the second success repeat what is known, while the last "locked" is news again after the
  // recovery.
  const std::vector<StoreFailure> sweeps = {"locked", "locked", "gone", {}, {}, "locked"};
  std::size_t next = 0;
  state_.store.remove_expired_codes = [&](UnixSeconds) {
    return StoreResult<std::int64_t>{0, sweeps.at(next++)};
  };
  // Must live across the sweeps, as it carries the last reason from one to the next; a fresh
  // string each time would log the second "locked" too.
  std::string last_failure;
  for (std::size_t i = 0; i < sweeps.size(); ++i) sweep_expired_codes(state_, last_failure);
  EXPECT_THAT(
      lines_,
      ElementsAre("cannot remove expired codes: locked", "cannot remove expired codes: gone",
                  "expired codes are removed again", "cannot remove expired codes: locked"));
}

}  // namespace
}  // namespace marlune::server
