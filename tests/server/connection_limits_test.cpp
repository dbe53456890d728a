// The per-address accounting at accept: each address's open connections bounded and forgotten
// with its last one, new connections bounded per address, and a full server cutting the oldest
// connection of the address that holds the most rather than refusing a lighter newcomer.
#include "server/connection_limits.hpp"

#include <gtest/gtest.h>

namespace marlune::server {
namespace {

using std::chrono::seconds;
const auto kNow = RateLimiter::Clock::time_point() + seconds(1000);

TEST(ConnectionLimits, EachAddressHoldsItsMostAndItsEntryGoesWithItsLastConnection) {
  ConnectionTable table;
  table.most_open_per_address = 2;
  const Admitted first = admit(table, "a", kNow);
  const Admitted second = admit(table, "a", kNow);
  ASSERT_EQ(first.verdict, Admission::kAdmitted);
  ASSERT_EQ(second.verdict, Admission::kAdmitted);
  EXPECT_EQ(admit(table, "a", kNow).verdict, Admission::kAddressFull);
  EXPECT_EQ(admit(table, "b", kNow).verdict, Admission::kAdmitted);
  release(table, first.id);
  release(table, first.id);  // twice counts once
  EXPECT_EQ(admit(table, "a", kNow).verdict, Admission::kAdmitted);
  EXPECT_EQ(admit(table, "a", kNow).verdict, Admission::kAddressFull);

  for (std::uint64_t id = 0; id < table.next_id; ++id) release(table, id);
  EXPECT_TRUE(table.open_by_address.empty());
  EXPECT_TRUE(table.by_count.empty());
  EXPECT_TRUE(table.address_of.empty());
}

TEST(ConnectionLimits, NewConnectionsAreLimitedPerAddressAndRefillWithTime) {
  ConnectionTable table;
  table.new_connections.limit = {60, 2};  // one a second, two at once
  EXPECT_EQ(admit(table, "a", kNow).verdict, Admission::kAdmitted);
  EXPECT_EQ(admit(table, "a", kNow).verdict, Admission::kAdmitted);
  EXPECT_EQ(admit(table, "a", kNow).verdict, Admission::kAddressTooFast);
  EXPECT_EQ(admit(table, "b", kNow).verdict, Admission::kAdmitted);
  EXPECT_EQ(admit(table, "a", kNow + seconds(1)).verdict, Admission::kAdmitted);
  EXPECT_EQ(table.address_of.size(), 4U);  // the refused ones are not counted
}

TEST(ConnectionLimits, AFullServerCutsTheOldestOfTheAddressHoldingTheMost) {
  ConnectionTable table;
  table.most_open = 4;
  const std::uint64_t oldest = admit(table, "flood", kNow).id;
  admit(table, "flood", kNow);
  admit(table, "flood", kNow);
  admit(table, "phone", kNow);

  const Admitted newcomer = admit(table, "other", kNow);
  EXPECT_EQ(newcomer.verdict, Admission::kAdmitted);
  ASSERT_TRUE(newcomer.cut.has_value());
  EXPECT_EQ(*newcomer.cut, oldest);
  EXPECT_EQ(table.address_of.size(), 4U);
  release(table, oldest);  // the cut connection's own close counts nothing more
  EXPECT_EQ(table.address_of.size(), 4U);

  // flood 2, phone 1, other 1: a newcomer of the heaviest address, or of one as heavy, is refused.
  EXPECT_EQ(admit(table, "flood", kNow).verdict, Admission::kServerFull);
  EXPECT_TRUE(admit(table, "phone", kNow).cut.has_value());                // flood's again
  EXPECT_EQ(admit(table, "phone", kNow).verdict, Admission::kServerFull);  // 1, 2, 1
}

}  // namespace
}  // namespace marlune::server
