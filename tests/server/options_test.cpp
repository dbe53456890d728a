// marlune-server's options in process: the command line over the configuration file over the
// environment, each option from each source, the refusals naming the option and its source, the
// commands' words, help and the version.
#include "server/options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/sandbox_fs.hpp"

namespace marlune::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Environment = std::map<std::string, std::string>;

// Must not exist. It is passed as the default configuration file, whose absence is no failure,
// whereas a missing file named by --config or MARLUNE_SERVER_CONFIG is refused.
constexpr const char* kNoFile = "/tmp/options-test-absent.conf";

// Parses `arguments`; `file`, when given, is the default configuration file's text.
ParsedOptions parse(const std::vector<std::string>& arguments,
                    const std::optional<std::string>& file = std::nullopt,
                    const Environment& environment = {}) {
  // Gives each call that brings a text its own file, so no case reads what an earlier one wrote.
  static int files = 0;
  std::string path = kNoFile;
  if (file) {
    path = "/tmp/options-test-" + std::to_string(++files) + ".conf";
    test::write_file(path, *file);
  }
  // Stands in for the process environment, so the real one cannot change a result. An unset
  // variable is nullopt, which differs from one set to an empty string.
  const auto lookup = [environment](const std::string& name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
  return parse_options({arguments, lookup, path});
}

// HOST:PORT as parsed, or the refusal's text, so that a case refused by surprise shows its reason
// in the comparison instead of reading an empty invocation. The host has lost its brackets by
// then: "[::1]:4" comes out as "::1:4".
std::string listen_of(const ParsedOptions& parsed) {
  if (!parsed.invocation) return "refused: " + parsed.failure;
  return parsed.invocation->settings.host + ":" + parsed.invocation->settings.port;
}

class Options : public ::testing::Test {
 protected:
  void SetUp() override { test::require_sandbox(); }
};

TEST_F(Options, CommandLineOverFileOverEnvironment) {
  const Environment listen_from_environment = {{"MARLUNE_SERVER_LISTEN", "env.example:1"}};
  // Each row adds or swaps a source. With env.example:1, file.example:2 and cli.example:3 all
  // given, the command line wins; without it the file does. An empty variable counts as unset and
  // leaves the default. An option given twice, on the command line or in the file, takes its last
  // value, and the spaces, tab and carriage return around a file's name and value are dropped.
  const struct {
    std::vector<std::string> arguments;
    std::optional<std::string> file;
    Environment environment;
    std::string listen;
  } cases[] = {
      {{"serve"}, std::nullopt, {}, "127.0.0.1:8080"},
      {{"serve"}, std::nullopt, listen_from_environment, "env.example:1"},
      {{"serve"}, std::nullopt, {{"MARLUNE_SERVER_LISTEN", ""}}, "127.0.0.1:8080"},
      {{"serve"}, "listen = file.example:2\n", listen_from_environment, "file.example:2"},
      {{"serve", "--listen", "cli.example:3"},
       "listen=file.example:2",
       listen_from_environment,
       "cli.example:3"},
      {{"serve", "--listen=cli.example:3"}, std::nullopt, {}, "cli.example:3"},
      {{"serve", "--listen", "a:1", "--listen", "[::1]:4"}, std::nullopt, {}, "::1:4"},
      {{"serve"}, "# a comment\n\n  listen\t=  a:1  \r\nlisten = b:5\n", {}, "b:5"},
      // MARLUNE_SERVER_CONFIG and --config name the file instead of the default.
      {{"serve"},
       "listen = default.example:2\n",
       {{"MARLUNE_SERVER_CONFIG", "/tmp/options-named.conf"}},
       "named.example:6"},
      {{"serve", "--config", "/tmp/options-named.conf"},
       "listen = default.example:2\n",
       {},
       "named.example:6"},
  };
  // Written here because parse() only writes the default file; the last two rows name this one and
  // must get its listen rather than default.example:2.
  test::write_file("/tmp/options-named.conf", "listen = named.example:6\n");
  for (const auto& c : cases) {
    EXPECT_EQ(listen_of(parse(c.arguments, c.file, c.environment)), c.listen)
        << ::testing::PrintToString(c.arguments) << " " << c.file.value_or("(no file)");
  }
}

TEST_F(Options, DatabaseAppliesToEveryCommandAndServeOptionsToServeAlone) {
  // The threads line is wrong on purpose: a command other than serve must take its database from
  // the file without tripping over it, and serve must refuse the same text.
  const std::string file = "database = sqlite:/tmp/from-file.db\nthreads = many\n";
  test::write_file("/tmp/options-serve.conf", file);
  const ParsedOptions listed = parse({"user", "list"}, file);
  ASSERT_TRUE(listed.invocation) << listed.failure;
  EXPECT_EQ(listed.invocation->database, "sqlite:/tmp/from-file.db");
  // The command line wins over the file for database too, and the value may follow the command's
  // words.
  EXPECT_EQ(parse({"user", "list", "--database=sqlite:x.db"}, file).invocation->database,
            "sqlite:x.db");
  EXPECT_EQ(parse({"user", "list"}, std::nullopt, {{"MARLUNE_SERVER_DATABASE", "sqlite:e.db"}})
                .invocation->database,
            "sqlite:e.db");
  // Here the option stands before the command, yet the file is still judged by serve's rules, and
  // the refusal names the second line, where threads is.
  EXPECT_EQ(parse({"--config", "/tmp/options-serve.conf", "serve"}).failure,
            "--threads (from /tmp/options-serve.conf, line 2) takes a whole number from 1 to 256, "
            "not 'many'");
}

// Every serve option, set from each source in turn, reaches the same setting.
TEST_F(Options, EveryOptionComesFromEachSource) {
  // The plain numbers all differ, so a value that lands in the wrong setting shows up below. The
  // certificate and the key are both here because either one alone is refused.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"listen", "0.0.0.0:9"}, {"tls-cert", "/c.pem"},          {"tls-key", "/k.pem"},
      {"code-lifetime", "7"},  {"max-connections", "8"},        {"address-rate", "0"},
      {"key-rate", "9"},       {"trust-forwarded-for", "true"}, {"request-timeout", "3"},
      {"idle-timeout", "4"},   {"drain-timeout", "5"},          {"threads", "6"},
      {"store-threads", "11"}, {"catalogue-dir", "/d"},         {"database", "sqlite:/s.db"},
  };
  std::vector<std::string> arguments = {"serve"};
  std::string file;
  Environment environment;
  for (const auto& [name, value] : values) {
    arguments.push_back("--" + name);
    // Joined as --name=value, a single argument, which also suits trust-forwarded-for with its
    // explicit true.
    arguments.back().append("=").append(value);
    file.append(name).append(" = ").append(value).append("\n");
    std::string variable = "MARLUNE_SERVER_" + name;
    // Makes the variable's name from the option's: tls-cert becomes MARLUNE_SERVER_TLS_CERT. The
    // prefix passes through unchanged, being in capitals and underscores already.
    for (char& c : variable) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
    environment[variable] = value;
  }
  // Each parse gets the values from one source alone, so a source that misses an option cannot be
  // covered by another.
  const ParsedOptions sources[] = {parse(arguments), parse({"serve"}, file),
                                   parse({"serve"}, std::nullopt, environment)};
  for (const ParsedOptions& parsed : sources) {
    ASSERT_TRUE(parsed.invocation) << parsed.failure;
    const ServerSettings& settings = parsed.invocation->settings;
    EXPECT_EQ(listen_of(parsed), "0.0.0.0:9");
    ASSERT_TRUE(settings.tls);
    EXPECT_EQ(settings.tls->certificate, "/c.pem");
    EXPECT_EQ(settings.tls->key, "/k.pem");
    EXPECT_EQ(settings.code_lifetime.count(), 7);
    EXPECT_EQ(settings.max_connections, 8u);
    EXPECT_EQ(settings.per_address.per_minute, 0);
    EXPECT_EQ(settings.per_key.per_minute, 9);
    // The burst is derived from the rate, at half of it: 9 a minute gives 4.5. An odd rate is used
    // so that rounding to a whole number would fail here.
    EXPECT_EQ(settings.per_key.burst, 4.5);
    EXPECT_TRUE(settings.trust_forwarded_for);
    EXPECT_EQ(settings.request_timeout.count(), 3);
    EXPECT_EQ(settings.idle_timeout.count(), 4);
    EXPECT_EQ(settings.drain_timeout.count(), 5);
    EXPECT_EQ(settings.network_threads, 6);
    EXPECT_EQ(settings.store_threads, 11);
    EXPECT_EQ(settings.catalogue_directory, "/d");
    EXPECT_EQ(parsed.invocation->database, "sqlite:/s.db");
  }
}

TEST_F(Options, CommandsGiveTheirWordsAndArguments) {
  // The command keeps its words and its argument in one list, with the options taken out wherever
  // they stood: "--database sqlite:x.db user list" leaves "user list". After "--" a word is an
  // argument even with a leading dash, so "-dash" can be a user's name.
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> command;
    bool json;
  } cases[] = {
      {{"serve"}, {"serve"}, false},
      {{"user", "add", "ada"}, {"user", "add", "ada"}, false},
      {{"--database", "sqlite:x.db", "user", "list"}, {"user", "list"}, false},
      {{"catalogue", "check"}, {"catalogue", "check"}, false},
      {{"catalogue", "check", "songs.csv"}, {"catalogue", "check", "songs.csv"}, false},
      {{"catalogue", "export", "--json"}, {"catalogue", "export"}, true},
      {{"user", "add", "--", "-dash"}, {"user", "add", "-dash"}, false},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = parse(c.arguments);
    ASSERT_TRUE(parsed.invocation) << ::testing::PrintToString(c.arguments) << parsed.failure;
    EXPECT_EQ(parsed.invocation->command, c.command) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(parsed.invocation->json, c.json) << ::testing::PrintToString(c.arguments);
  }
}

TEST_F(Options, RefusalsNameTheOptionAndItsSource) {
  // A refusal names the option in its command-line spelling whatever its source, and adds the
  // source in brackets when that is a variable or a file. Numbers are tried just outside their
  // range, such as 257 where 256 is the most. The "-1" after --key-rate is read as its value, not
  // as another option. A refused value is quoted, except one holding an '@', which may be a URL
  // with a password in it.
  const struct {
    std::vector<std::string> arguments;
    std::optional<std::string> file;
    Environment environment;
    std::string failure;
  } cases[] = {
      {{},
       {},
       {},
       "no command: marlune-server takes serve [OPTION]..., user COMMAND or "
       "catalogue COMMAND"},
      {{"frobnicate"}, {}, {}, "unknown command 'frobnicate'"},
      {{"user"}, {}, {}, "user takes add NAME, list, revoke NAME or rotate NAME"},
      {{"catalogue", "frob"},
       {},
       {},
       "catalogue takes import FILE, export [--json] or check [FILE], not 'frob'"},
      {{"user", "add"}, {}, {}, "user add needs NAME"},
      {{"user", "add", "a", "b"}, {}, {}, "user add takes NAME, not also 'b'"},
      {{"user", "list", "x"}, {}, {}, "user list takes no argument, not 'x'"},
      {{"serve", "--frob", "1"}, {}, {}, "unknown option '--frob'"},
      {{"user", "list", "--tls-cert", "x"},
       {},
       {},
       "--tls-cert is an option of serve: give it after serve"},
      {{"serve", "--code-lifetime"}, {}, {}, "--code-lifetime needs a value"},
      {{"serve", "--listen="}, {}, {}, "--listen needs a value"},
      {{"serve", "--listen", "x"}, {}, {}, "--listen takes HOST:PORT, not 'x'"},
      {{"serve", "--listen", ":80"}, {}, {}, "--listen takes HOST:PORT, not ':80'"},
      {{"serve", "--listen", "[::1:80"}, {}, {}, "--listen takes HOST:PORT, not '[::1:80'"},
      {{"serve", "--listen", "h:99999"},
       {},
       {},
       "--listen takes HOST:PORT with a port from 0 to 65535, not 'h:99999'"},
      {{"serve", "--listen", "h:http"},
       {},
       {},
       "--listen takes HOST:PORT with a port from 0 to 65535, not 'h:http'"},
      {{"serve", "--max-connections", "many"},
       {},
       {},
       "--max-connections takes a whole number of 1 or more, not 'many'"},
      {{"serve", "--drain-timeout", "0"},
       {},
       {},
       "--drain-timeout takes a whole number from 1 to 86400, not '0'"},
      {{"serve", "--key-rate", "-1"},
       {},
       {},
       "--key-rate takes a whole number of 0 or more, not '-1'"},
      {{"serve", "--threads", "257"},
       {},
       {},
       "--threads takes a whole number from 1 to 256, not '257'"},
      {{"serve", "--tls-cert", "only-a-cert"}, {}, {}, "--tls-cert and --tls-key go together"},
      {{"serve", "--trust-forwarded-for=yes"},
       {},
       {},
       "--trust-forwarded-for takes true or false, not 'yes'"},
      {{"serve"},
       {},
       {{"MARLUNE_SERVER_STORE_THREADS", "0"}},
       "--store-threads (from MARLUNE_SERVER_STORE_THREADS) takes a whole number from 1 to "
       "1024, not '0'"},
      {{"serve"},
       {},
       {{"MARLUNE_SERVER_LISTEN", "postgresql://u:pw@h"}},
       "--listen (from MARLUNE_SERVER_LISTEN) takes HOST:PORT with a port from 0 to 65535, not "
       "the value given (not shown: it holds an '@')"},
      {{"user", "list", "--config", "/tmp/none.conf"},
       {},
       {},
       "cannot read the configuration file /tmp/none.conf: No such file or directory"},
      {{"user", "list"},
       {},
       {{"MARLUNE_SERVER_CONFIG", "/tmp/none.conf"}},
       "cannot read the configuration file /tmp/none.conf: No such file or directory"},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = parse(c.arguments, c.file, c.environment);
    EXPECT_FALSE(parsed.invocation) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(parsed.failure, c.failure) << ::testing::PrintToString(c.arguments);
    // One status for all of them, be it a wrong word, a wrong value or an unreadable file; help
    // and the version exit with 0.
    EXPECT_EQ(parsed.exit_status, 2) << ::testing::PrintToString(c.arguments);
  }
}

TEST_F(Options, ConfigurationFileLinesThatAreRefused) {
  const struct {
    std::string file;
    std::string failure;  // after "FILE, line N"
  } cases[] = {
      {"listen = x\n", " (from FILE, line 1) takes HOST:PORT, not 'x'"},
      {"# fine\nlisten\n", ", line 2: not name = value"},
      {"[serve]\n", ", line 1: not name = value"},
      {"database postgresql://u:secret@h/db\n", ", line 1: not name = value"},
      {"colour = red\n", ", line 1: no option 'colour' for a configuration file"},
      {"config = /etc/other.conf\n", ", line 1: no option 'config' for a configuration file"},
  };
  for (const auto& c : cases) {
    test::write_file("/tmp/options-refused.conf", c.file);
    const ParsedOptions parsed = parse({"serve", "--config", "/tmp/options-refused.conf"});
    std::string expected = c.failure;
    if (const std::size_t at = expected.find("FILE"); at != std::string::npos) {
      expected.replace(at, 4, "/tmp/options-refused.conf");
      expected.insert(0, "--listen");
    } else {
      expected.insert(0, "/tmp/options-refused.conf");
    }
    EXPECT_EQ(parsed.failure, expected) << c.file;
    // The database row lacks its '=' and holds a password; the refusal must say where the line is
    // without quoting it.
    EXPECT_THAT(parsed.failure, ::testing::Not(HasSubstr("secret"))) << c.file;
  }
}

TEST_F(Options, HelpAndVersionExitZero) {
  const ParsedOptions version = parse({"--version"});
  // Compared with the MARLUNE_VERSION macro, so a new version needs no change here.
  EXPECT_EQ(version.output, std::string("marlune-server ") + MARLUNE_VERSION + "\n");
  EXPECT_EQ(version.exit_status, 0);

  const ParsedOptions help = parse({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.output, StartsWith("Usage: marlune-server [OPTION]... COMMAND [ARGUMENT]...\n"));
  for (const char* named : {"--config FILE",
                            "--database URL",
                            "--version",
                            "--listen HOST:PORT",
                            "--tls-cert FILE",
                            "--tls-key FILE",
                            "--code-lifetime SECONDS",
                            "--max-connections N",
                            "--address-rate N",
                            "--key-rate N",
                            "--trust-forwarded-for",
                            "--request-timeout SECONDS",
                            "--idle-timeout SECONDS",
                            "--drain-timeout SECONDS",
                            "--threads N",
                            "--store-threads N",
                            "--catalogue-dir DIR",
                            "(default: 127.0.0.1:8080)",
                            "(default: sqlite:marlune-server.db)",
                            "MARLUNE_SERVER_TRUST_FORWARDED_FOR",
                            "MARLUNE_SERVER_CONFIG",
                            "/etc/marlune-server/marlune-server.conf",
                            "user rotate NAME",
                            "catalogue check [FILE]"}) {
    EXPECT_THAT(help.output, HasSubstr(named));
  }
  // Several of these are refused without the flag: "user" lacks its command and "user add" its
  // NAME. Asking for help must therefore win over the check for missing words.
  const std::vector<std::string> commands[] = {
      {"serve"},
      {"user"},
      {"user", "add"},
      {"user", "list"},
      {"user", "revoke"},
      {"user", "rotate"},
      {"catalogue"},
      {"catalogue", "import"},
      {"catalogue", "export"},
      {"catalogue", "check"},
  };
  for (const std::vector<std::string>& command : commands) {
    std::string path;
    // Each word brings its own leading space, so {"user", "add"} makes " user add" and the help
    // must open with "Usage: marlune-server user add".
    for (const std::string& word : command) path += " " + word;
    for (const char* flag : {"--help", "-h"}) {
      std::vector<std::string> arguments = command;
      arguments.push_back(flag);
      const ParsedOptions shown = parse(arguments);
      EXPECT_EQ(shown.exit_status, 0) << path << " " << flag;
      EXPECT_THAT(shown.output, StartsWith("Usage: marlune-server" + path)) << flag;
    }
  }
}

}  // namespace
}  // namespace marlune::server
