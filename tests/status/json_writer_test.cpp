#include "status/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace marlune {
namespace {

TEST(JsonWriter, EscapesEveryCharacterOutsidePrintableAscii) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"", R"("")"},
      {"plain / text ~", R"("plain / text ~")"},  // "/" is not escaped
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16),
       R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f")"},
      {"\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
       R"("\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")"},
      {"\x7f", R"("\u007f")"},                            // DEL
      {"caf\xC3\xA9", R"("caf\u00e9")"},                  // é
      {"\xE2\x82\xAC\xEF\xBB\xBF", R"("\u20ac\ufeff")"},  // €, byte-order mark
      {"\xF0\x9F\x8E\xB5", R"("\ud83c\udfb5")"},          // U+1F3B5
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", R"("\ud800\udc00\udbff\udfff")"},  // U+10000, U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(write_json_object({{"key", c.text}}), R"({"key": )" + c.written + "}");
  }
}

TEST(JsonWriter, WritesMembersInOrderWithTheirTypes) {
  const double infinity = std::numeric_limits<double>::infinity();
  const struct {
    JsonValue value;
    std::optional<std::string> written;  // none: cannot be written
  } cases[] = {
      {std::monostate{}, "null"},
      {std::int64_t{0}, "0"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {0.5, "0.5"},
      {3.0, "3.0"},  // stays a fractional number
      {-0.0, "-0.0"},
      {1e20, "1e+20"},
      {0.1 + 0.2, "0.30000000000000004"},  // reads back as the same double
      {"12", R"("12")"},
      {infinity, std::nullopt},
      {-infinity, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {"\xC3(", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.written));
    const std::optional<std::string> object =
        write_json_object({{"music", "m"}, {"videoid", c.value}, {"resetstatus", "true"}});
    if (c.written) {
      EXPECT_EQ(object,
                R"({"music": "m", "videoid": )" + *c.written + R"(, "resetstatus": "true"})");
    } else {
      EXPECT_EQ(object, std::nullopt);
    }
  }
  EXPECT_EQ(write_json_object({}), "{}");
}

// The report's five members in their order; the time and the flag are strings, never a number
// or a boolean, and the video identifier keeps the JSON type of its catalogue value.
TEST(JsonWriter, WritesTheStatusReport) {
  const std::string code(64, 'c');
  const struct {
    StatusReport report;
    std::optional<std::string> written;  // none: cannot be written
  } cases[] = {
      {{.music = "Caf\xC3\xA9 \"live\"",
        .time = 1'734'567'890,
        .videoid = std::string("dQw4w9WgXcQ"),
        .verificationcode = code,
        .resetstatus = "true"},
       R"({"music": "Caf\u00e9 \"live\"", "time": "1734567890", "videoid": "dQw4w9WgXcQ", )"
       R"("verificationcode": ")" +
           code + R"(", "resetstatus": "true"})"},
      {{.music = "m",
        .time = 0,
        .videoid = std::int64_t{7},
        .verificationcode = "",
        .resetstatus = "false"},
       R"({"music": "m", "time": "0", "videoid": 7, "verificationcode": "", "resetstatus": "false"})"},
      {{.music = "m",
        .time = -1,
        .videoid = std::monostate{},
        .verificationcode = "c",
        .resetstatus = "false"},
       R"({"music": "m", "time": "-1", "videoid": null, "verificationcode": "c", "resetstatus": "false"})"},
      {{.music = "\xFF",
        .time = 0,
        .videoid = std::string("v"),
        .verificationcode = code,
        .resetstatus = "true"},
       std::nullopt},
      {{.music = "m",
        .time = 0,
        .videoid = std::numeric_limits<double>::quiet_NaN(),
        .verificationcode = code,
        .resetstatus = "true"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.written));
    EXPECT_EQ(write_status_report(c.report), c.written);
  }
}

}  // namespace
}  // namespace marlune
