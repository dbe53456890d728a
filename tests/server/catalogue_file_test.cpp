// The catalogue's validators: HTTP dates both ways, and when a request already holds the
// catalogue served (304).
#include "server/catalogue_file.hpp"

#include <gtest/gtest.h>

namespace marlune::server {
namespace {

TEST(CatalogueFile, HttpDatesReadBack) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x",
                          "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_FALSE(parse_http_date(bad)) << bad;
  }
}

TEST(CatalogueFile, ValidatorsThatHoldTheCatalogueGiveNotModified) {
  PublishedCatalogue published;
  published.version = {3, 784111777};
  published.etag = "\"3-0123456789abcdef\"";
  const struct {
    std::string if_none_match;
    std::string if_modified_since;
    bool not_modified;
  } cases[] = {
      {"", "", false},
      {"\"3-0123456789abcdef\"", "", true},
      {"W/\"3-0123456789abcdef\"", "", true},
      {"\"2-ffff\", \"3-0123456789abcdef\"", "", true},
      {"*", "", true},
      {"\"2-ffff\"", "", false},
      {"\"2-ffff\"", "Sun, 06 Nov 1994 08:49:37 GMT", false},  // an ETag that differs wins
      {"", "Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"", "Mon, 07 Nov 1994 08:49:37 GMT", true},
      {"", "Sun, 06 Nov 1994 08:49:36 GMT", false},
      {"", "yesterday", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_not_modified(published, c.if_none_match, c.if_modified_since), c.not_modified)
        << c.if_none_match << " / " << c.if_modified_since;
  }
}

}  // namespace
}  // namespace marlune::server
