#include "net/android_resolver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_resolver_daemon.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune {
namespace {

using test::FakeResolverDaemon;
using Strings = std::vector<std::string>;

std::string command_for(const std::string& host) { return "getaddrinfo " + host + " ^ 0 0 1 0 0"; }

// A JSON list of `count` distinct IPv6 addresses, and the same as the lookup gives them.
std::pair<std::string, Strings> many_ipv6_addresses(int count) {
  std::string json = "[";
  Strings addresses;
  for (int i = 1; i <= count; ++i) {
    addresses.push_back("2001:db8::" + std::to_string(i));
    json += (i > 1 ? ", \"" : "\"") + addresses.back() + "\"";
  }
  return {json + "]", addresses};
}

TEST(AndroidResolver, AddressesComeInTheDaemonsOrderEachOnce) {
  const auto [many_json, many] = many_ipv6_addresses(200);  // a reply over several reads
  struct Case {
    std::string host;
    std::string answer;
    Strings addresses;
  };
  const Case cases[] = {
      {"one.test", R"(["192.0.2.1"])", {"192.0.2.1"}},
      {"mixed.test",
       R"(["2001:db8::1", "192.0.2.1", "2001:db8::1", "192.0.2.2", "192.0.2.1"])",
       {"2001:db8::1", "192.0.2.1", "192.0.2.2"}},
      {"canonical.test",
       R"({"addresses": ["192.0.2.7", "::ffff:192.0.2.8"], "canonical": "x.org"})",
       {"192.0.2.7", "::ffff:192.0.2.8"}},
      {"late.test", R"({"addresses": ["192.0.2.9"], "delay": 0.2})", {"192.0.2.9"}},
      {"many.test", many_json, many},
  };
  std::string script = "{";
  for (const Case& c : cases)
    script += (script.size() > 1 ? ", \"" : "\"") + c.host + "\": " + c.answer;
  FakeResolverDaemon daemon(script + "}");

  Strings expected_commands;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::optional<AddressLookup> lookup =
        lookup_through_android_resolver(c.host, daemon.phone_settings());
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->failure, "");
    EXPECT_EQ(lookup->addresses, c.addresses);
    expected_commands.push_back(command_for(c.host));
  }
  EXPECT_EQ(daemon.commands(), expected_commands);
}

TEST(AndroidResolver, FailedLookupsGiveTheirReason) {
  const std::string reply_ended = "the resolver daemon's reply ended early";
  const std::string too_long = "the resolver daemon's reply is too long";
  struct Case {
    std::string host;
    std::string answer;  // "" for none: the fake's default
    std::string reason;
  };
  const Case cases[] = {
      {"unknown.test", "", "the resolver daemon answered EAI_NONAME"},
      {"again.test", R"({"eai": 2})", "the resolver daemon answered EAI_AGAIN"},
      {"nodata.test", R"({"eai": 7})", "the resolver daemon answered EAI_NODATA"},
      {"odd-code.test", R"({"eai": 99})", "the resolver daemon answered EAI code 99"},
      {"text.test", R"({"text": "500 Command not recognized"})",
       "the resolver daemon answered: 500 Command not recognized"},
      {"short-text.test", R"({"raw_hex": "35303000"})", "the resolver daemon answered: 500"},
      // Garbage: a line break, a control byte and a byte past ASCII before the NUL.
      {"garbage.test", R"({"raw_hex": "3530300a 01ff4f4b 00"})",
       "the resolver daemon's reply is not understood"},
      {"garbage-code.test", R"({"raw_hex": "0aff0100"})",
       "the resolver daemon's reply is not understood"},
      {"empty.test", "[]", "the resolver daemon gave no address"},
      {"cut.test", R"("cut")", reply_ended},
      {"cut-in-code.test", R"({"addresses": ["192.0.2.1"], "cut_at": 3})", reply_ended},
      {"cut-after-code.test", R"({"addresses": ["192.0.2.1"], "cut_at": 4})", reply_ended},
      {"no-end-marker.test", R"({"addresses": ["192.0.2.1"], "cut_at": 48})", reply_ended},
      {"cut-error.test", R"({"raw_hex": "34303100 00000004 0800"})", reply_ended},
      {"cut-text.test", R"({"raw_hex": "35303020 6e6f"})", reply_ended},
      {"old-layout.test", R"({"raw_hex": "32323200 00000002"})",
       "the resolver daemon's reply has an unknown layout"},
      {"big-address.test",
       R"({"raw_hex": "32323200 00000001 00000000 00000002 00000001 00000006 00000081"})",
       "the resolver daemon's reply holds an oversized address"},
      {"big-name.test",
       R"({"addresses": ["192.0.2.1"], "canonical": ")" + std::string(1100, 'n') + "\"}",
       "the resolver daemon's reply holds an oversized name"},
      {"bad-error.test", R"({"raw_hex": "34303100 00000008 08000000 00000000"})",
       "the resolver daemon's error reply is malformed"},
      {"long-text.test", R"({"text": "500 )" + std::string(2000, 't') + "\"}", too_long},
      {"huge.test", many_ipv6_addresses(2000).first, too_long},
  };
  std::string script = "{";
  for (const Case& c : cases) {
    if (c.answer.empty()) continue;
    script += (script.size() > 1 ? ", \"" : "\"") + c.host + "\": " + c.answer;
  }
  FakeResolverDaemon daemon(script + "}");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::optional<AddressLookup> lookup =
        lookup_through_android_resolver(c.host, daemon.phone_settings());
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->failure, c.reason);
    EXPECT_EQ(lookup->addresses, Strings());
  }
}

TEST(AndroidResolver, ADaemonThatNeverAnswersFailsAtTheTimeOut) {
  FakeResolverDaemon daemon(R"({"silent.test": "silent", "slow.test": {"eai": 8, "delay": 3}})");
  for (const char* host : {"silent.test", "slow.test"}) {
    SCOPED_TRACE(host);
    const auto start = std::chrono::steady_clock::now();
    const std::optional<AddressLookup> lookup = lookup_through_android_resolver(
        host, daemon.phone_settings(std::chrono::milliseconds(300)));
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->failure, "the resolver daemon did not answer in time");
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(2500)) << "the time-out was not kept";
  }
}

// Regression: a daemon that refused the connection or never took it was left to the C library,
// which has no resolver on a phone, so the lookup failed with no word of the daemon.
TEST(AndroidResolver, ADaemonThatIsDownOrStuckFailsTheLookupByItsOwnTimeOutOrTheCallers) {
  FakeResolverDaemon daemon(R"({"silent.test": "silent"})");
  const std::string stale = daemon.directory() + "/stale";
  test::make_stale_socket(stale);
  const std::string full = daemon.directory() + "/full";
  const test::FullDaemonSocket stuck(full);
  const AndroidResolverSettings phone = daemon.phone_settings();
  const auto soon = [] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  };
  const auto never = [] { return std::chrono::steady_clock::time_point::max(); };
  struct Case {
    const char* name;
    std::string socket;
    std::chrono::milliseconds timeout;
    std::function<std::chrono::steady_clock::time_point()> deadline;
    std::string reason;
  };
  const std::chrono::milliseconds quick(300);
  const std::chrono::milliseconds slow(30'000);
  const std::string refused = "the resolver daemon refused the connection";
  const std::string not_taken = "the resolver daemon did not take the connection in time";
  const std::string silent = "the resolver daemon did not answer in time";
  const Case cases[] = {
      {"refuses", stale, slow, never, refused},
      {"takes no connection", full, quick, never, not_taken},
      {"takes no connection by the caller's end", full, slow, soon, not_taken},
      {"never answers by the caller's end", phone.daemon_socket, slow, soon, silent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AndroidResolverSettings settings = phone;
    settings.daemon_socket = c.socket;
    settings.timeout = c.timeout;
    const auto start = std::chrono::steady_clock::now();
    const std::optional<AddressLookup> lookup =
        lookup_through_android_resolver("silent.test", settings, c.deadline());
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(lookup) << "left to the C library";
    EXPECT_EQ(lookup->failure, c.reason);
    EXPECT_LT(waited, std::chrono::seconds(5)) << "the time-out was not kept";
  }
}

TEST(AndroidResolver, NamesTheCommandCannotCarryAreRefusedBeforeAnythingIsSent) {
  FakeResolverDaemon daemon(R"({"*": ["192.0.2.1"]})");
  const std::string unfit = "the host name holds a character the resolver daemon cannot take";
  const std::string too_long = "the host name is too long for the resolver daemon";
  struct Case {
    std::string host;
    std::string reason;
  };
  const Case cases[] = {
      {"two words.test", unfit},
      {"quo\"te.test", unfit},
      {"back\\slash.test", unfit},
      {"caret^.test", unfit},
      {"tab\t.test", unfit},
      {"line\n.test", unfit},
      {"del\x7f.test", unfit},
      {"caf\xc3\xa9.test", unfit},
      {std::string("nul\0.test", 9), unfit},
      {"", "the host name is empty"},
      // "getaddrinfo " + host + " ^ 0 0 1 0 0" and its NUL past 1024 bytes
      {std::string(1000, 'a'), too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::optional<AddressLookup> lookup =
        lookup_through_android_resolver(c.host, daemon.phone_settings());
    ASSERT_TRUE(lookup);
    EXPECT_EQ(lookup->failure, c.reason);
  }
  EXPECT_EQ(daemon.commands(), Strings()) << "a refused name reached the daemon";

  const std::string longest(999, 'a');  // the command and its NUL in exactly 1024 bytes
  const std::optional<AddressLookup> lookup =
      lookup_through_android_resolver(longest, daemon.phone_settings());
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->addresses, Strings{"192.0.2.1"}) << lookup->failure;
  EXPECT_EQ(daemon.commands(), Strings{command_for(longest)});
}

TEST(AndroidResolver, TheDaemonResolvesOnlyWhereThePhonesFilesAndSocketAre) {
  test::require_sandbox();
  FakeResolverDaemon daemon(R"({"*": ["192.0.2.1"]})");
  const std::string& dir = daemon.directory();
  test::write_file(dir + "/a-file", "");
  struct Case {
    const char* name;
    AndroidResolverSettings settings;
    bool daemon_resolves;
  };
  const AndroidResolverSettings phone = daemon.phone_settings();
  const auto with = [&](auto change) {
    AndroidResolverSettings changed = phone;
    change(changed);
    return changed;
  };
  const Case cases[] = {
      {"as on a phone", phone, true},
      {"property area a file, as before Android 8",
       with([&](auto& s) { s.properties = dir + "/a-file"; }), true},
      {"resolv.conf present", with([&](auto& s) { s.resolv_conf = dir + "/a-file"; }), false},
      {"no property area", with([&](auto& s) { s.properties = dir + "/missing"; }), false},
      {"no socket", with([&](auto& s) { s.daemon_socket = dir + "/missing"; }), false},
      {"nothing listens", with([&](auto& s) { s.daemon_socket = dir + "/a-file"; }), false},
      {"socket path too long", with([&](auto& s) { s.daemon_socket = std::string(200, 'x'); }),
       false},
      {"this machine's own files", AndroidResolverSettings{}, false},
  };
  int lookups = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<AddressLookup> lookup =
        lookup_through_android_resolver("name.test", c.settings);
    EXPECT_EQ(lookup.has_value(), c.daemon_resolves);
    if (c.daemon_resolves) ++lookups;
    EXPECT_EQ(daemon.commands().size(), static_cast<std::size_t>(lookups));
  }
}

TEST(AndroidResolver, AddressLiteralsAreKnownByTheirForm) {
  for (const char* literal :
       {"192.0.2.1", "127.0.0.1", "[::1]", "[2001:db8::1]", "[fe80::1%25lo]"}) {
    EXPECT_TRUE(is_address_literal(literal)) << literal;
  }
  for (const char* name : {"example.org", "localhost", "192.0.2.1.example", "::1", "[::1", ""}) {
    EXPECT_FALSE(is_address_literal(name)) << name;
  }
}

}  // namespace
}  // namespace marlune
