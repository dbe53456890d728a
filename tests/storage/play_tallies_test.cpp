#include "storage/play_tallies.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/sandbox_fs.hpp"
#include "support/sql_files.hpp"

namespace marlune {

void PrintTo(const PlayTally& tally, std::ostream* out) {
  *out << "{" << tally.name << ", " << tally.plays << "}";
}

namespace {

using marlune::test::exists;
using marlune::test::make_directories;
using marlune::test::reset_android_roots;
using marlune::test::write_file;

TEST(PlayTallies, RowsBecomeTalliesMostPlayedFirst) {
  struct Case {
    const char* what;
    std::vector<PlayTally> rows;
    std::vector<PlayTally> tallies;
  };
  const std::vector<Case> cases = {
      {"no rows", {}, {}},
      {"most played first, then by name",
       {{"b", 2}, {"a", 2}, {"c", 7}, {"d", 1}},
       {{"c", 7}, {"a", 2}, {"b", 2}, {"d", 1}}},
      {"duplicate rows count the same plays once",
       {{"Song", 4}, {"Other", 3}, {"Song", 4}},
       {{"Song", 4}, {"Other", 3}}},
      {"duplicates that were raised apart give the larger",
       {{"Song", 2}, {"Song", 5}},
       {{"Song", 5}}},
      {"names differing in case or blanks stay apart",
       {{"song", 1}, {"Song", 1}, {"Song ", 1}},
       {{"Song", 1}, {"Song ", 1}, {"song", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(most_played_first(c.rows), c.tallies) << c.what;
}

class PlayTalliesStore : public ::testing::Test {
 protected:
  void SetUp() override { reset_android_roots(); }
  void TearDown() override { reset_android_roots(); }
};

TEST_F(PlayTalliesStore, FindsTheStoreOfTheFirstExistingWorkingDirectoryAndMakesNothing) {
  EXPECT_EQ(existing_count_store_path(), std::nullopt);
  make_directories("/sdcard");
  EXPECT_EQ(existing_count_store_path(), std::nullopt);
  EXPECT_FALSE(exists("/sdcard/marlune")) << "looking must not make the working directory";

  make_directories("/mnt/user/0/emulated/0/marlune");
  EXPECT_EQ(existing_count_store_path(), "/mnt/user/0/emulated/0/marlune/count.db");
  make_directories("/storage/emulated/0/marlune");
  EXPECT_EQ(existing_count_store_path(), "/storage/emulated/0/marlune/count.db");
}

// Rows whose name is not a text (NULL, a blob) are no song's tally and are left out.
TEST_F(PlayTalliesStore, ReadsARealStoreWithoutChangingIt) {
  make_directories("/sdcard/marlune");
  const std::string path = "/sdcard/marlune/count.db";
  test::run_sql(path, {test::kCountTable,
                       "INSERT INTO count VALUES ('A', 3), (NULL, 8), ('B', 5), ('A', 3), "
                       "(X'43', 9)"});
  const TalliesRead read = read_play_tallies(path);
  ASSERT_FALSE(read.failure) << *read.failure;
  EXPECT_EQ(read.tallies, (std::vector<PlayTally>{{"B", 5}, {"A", 3}}));
}

TEST_F(PlayTalliesStore, AMissingOrForeignStoreIsAFailureAndStaysAsItWas) {
  make_directories("/sdcard/marlune");
  const std::string path = "/sdcard/marlune/count.db";
  EXPECT_TRUE(read_play_tallies(path).failure);
  EXPECT_FALSE(exists(path)) << "a read-only look must not create the store";

  write_file(path, "");
  const TalliesRead no_table = read_play_tallies(path);
  ASSERT_TRUE(no_table.failure);
  EXPECT_EQ(*no_table.failure, "no such table: count");
  EXPECT_EQ(test::read_file(path), "");
}

}  // namespace
}  // namespace marlune
