// The phones' bodies as the service writes them (its own JSON writer), and what is malformed.
#include "server/request_bodies.hpp"

#include <gtest/gtest.h>

#include "status/json_writer.hpp"
#include "support/phone_bodies.hpp"

namespace marlune::server {
namespace {

std::string report_json(const std::string& music, const std::string& reset) {
  return *write_status_report({.music = music,
                               .time = 1700000000,
                               .videoid = std::string("v/1"),
                               .verificationcode = std::string(64, 'C'),
                               .resetstatus = reset});
}

TEST(RequestBodies, ReadsTheReportAsTheServiceWritesIt) {
  const struct {
    std::string music;
    std::string reset;
  } cases[] = {{"Clair de Lune", "true"},
               {"Quote \" and \\ backslash", "false"},
               {"Gymnop\xC3\xA9"
                "die \xF0\x9F\x8E\xB5\n\t",
                "true"}};  // escaped as \u, a pair
  for (const auto& c : cases) {
    const std::string body = report_json(c.music, c.reset);
    const std::optional<ReportBody> parsed = parse_report_body(body);
    ASSERT_TRUE(parsed) << body;
    EXPECT_EQ(parsed->report.music, c.music);
    EXPECT_EQ(parsed->report.time, "1700000000");
    EXPECT_EQ(parsed->report.videoid, "v/1");
    EXPECT_EQ(parsed->report.resetstatus, c.reset == "true");
    EXPECT_EQ(parsed->verificationcode, std::string(64, 'C'));
  }
}

// Regression: a catalogue's video identifier that is a number or NULL made the report malformed.
TEST(RequestBodies, TakesTheVideoIdentifierInEveryFormThePhoneWritesIt) {
  const struct {
    VideoId sent;
    std::string kept;
  } cases[] = {{std::string("v/1"), "v/1"},
               {std::int64_t{12}, "12"},
               {std::int64_t{-9'007'199'254'740'993}, "-9007199254740993"},
               {1.5, "1.5"},
               {VideoId{}, ""}};
  for (const auto& c : cases) {
    const std::string body = *write_status_report({.music = "m",
                                                   .time = 1,
                                                   .videoid = c.sent,
                                                   .verificationcode = std::string(64, 'C'),
                                                   .resetstatus = "true"});
    const std::optional<ReportBody> parsed = parse_report_body(body);
    ASSERT_TRUE(parsed) << body;
    EXPECT_EQ(parsed->report.videoid, c.kept) << body;
  }
}

TEST(RequestBodies, RefusesMalformedReports) {
  const std::string code = std::string(64, 'C');
  const std::string rest = ", \"videoid\": \"v\", \"verificationcode\": \"" + code + "\"";
  const std::string malformed[] = {
      "",
      "not json",
      "[]",
      "\"text\"",
      "{\"music\": \"m\", \"time\": \"1\"" + rest + "}",  // no resetstatus
      "{\"music\": \"m\", \"time\": \"1\"" + rest + ", \"resetstatus\": true}",
      "{\"music\": \"m\", \"time\": \"1\"" + rest + ", \"resetstatus\": \"yes\"}",
      "{\"music\": \"m\", \"time\": 1" + rest + ", \"resetstatus\": \"true\"}",
      "{\"music\": null, \"time\": \"1\"" + rest + ", \"resetstatus\": \"true\"}",
      "{\"music\": \"m\", \"time\": \"1\"" + rest + ", \"resetstatus\": \"true\"",  // cut short
      "{\"music\": \"\\ud800\", \"time\": \"1\"" + rest + ", \"resetstatus\": \"true\"}",
      "{\"music\": \"\xFF\", \"time\": \"1\"" + rest + ", \"resetstatus\": \"true\"}",
      "{\"music\": \"a\\u0000b\", \"time\": \"1\"" + rest + ", \"resetstatus\": \"true\"}",
  };
  for (const std::string& body : malformed) EXPECT_FALSE(parse_report_body(body)) << body;
}

TEST(RequestBodies, ReadsTheKeyUntrimmedAndRefusesAnythingElse) {
  EXPECT_EQ(parse_key_body(test::key_body("k3y\n")), "k3y\n");
  EXPECT_EQ(parse_key_body(test::key_body("")), "");
  for (const char* body :
       {"", "{}", "{\"key\": 1}", "{\"key\": null}", "[\"key\"]", "{\"key\": \"a\""}) {
    EXPECT_FALSE(parse_key_body(body)) << body;
  }
}

}  // namespace
}  // namespace marlune::server
