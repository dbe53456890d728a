/*
 * Turns the arguments, the configuration file and the environment into an Invocation, or into a
 * text to print or a refusal with its exit status. The table kOptions drives it: the CLI11
 * options, the names a file may use, the environment's variables and much of the help come from
 * it, and its set functions check and store the values. parse_options parses the command line
 * first, judges the words left over, reads the configuration file, then gives each option the
 * value of the first source that has one. The first refusal ends the work.
 */
#include "server/options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

namespace marlune::server {

namespace {

// The status kExitHelp promises for a command line, file or environment that is not understood;
// change both together.
constexpr int kUsageError = 2;
constexpr std::string_view kEnvironmentPrefix = "MARLUNE_SERVER_";
// The longest time any option takes: far beyond a sensible time-out, and far from overflowing a
// clock's ticks.
constexpr long long kMaxSeconds = 86'400;
// Also a mark for read_whole_number, which then words the range as "of 1 or more" instead of
// naming an upper end.
constexpr long long kNoBound = std::numeric_limits<long long>::max();
// The help's layout: where an option's text begins, and the width it wraps at.
constexpr std::size_t kHelpColumn = 29;
constexpr std::size_t kHelpWidth = 79;

// The line breaks in this text and the two below do not reach the help: wrapped() splits at blanks
// and newlines alike and fills the lines anew.
constexpr std::string_view kAbout =
    "The status server of Marlune's phones: it hands out verification codes, takes the plays\n"
    "they report, publishes the catalogue of songs they count and the dashboard, and its\n"
    "commands manage the users and the catalogue in the same store.";

constexpr std::string_view kConfigHelp =
    "Every option but --config, --help and --version can also be set in the configuration file\n"
    "(--config FILE, or MARLUNE_SERVER_CONFIG, else /etc/marlune-server/marlune-server.conf\n"
    "when it exists): one \"name = value\" a line, with the option's long name, such as\n"
    "\"listen = 0.0.0.0:8080\" or \"trust-forwarded-for = true\"; blanks around the name and the\n"
    "value are dropped, and a line that begins with # is a comment. database applies to every\n"
    "command, the options of serve to serve alone. The command line takes precedence over the\n"
    "file, and the file over the environment.";

constexpr std::string_view kExitHelp =
    "0 on success; 1 on a failure, its reason on standard error (catalogue check: when songs\n"
    "share a display name); 2 when the command line, the configuration file or the environment\n"
    "is not understood.";

// Why a value is refused, as words that follow the option's name ("takes HOST:PORT, not 'x'").
using Reason = std::optional<std::string>;

// A value or argument as a message shows it: quoted, unless it may hold a URL's user-info.
std::string quoted(const std::string& text) {
  if (text.find('@') != std::string::npos) return "the value given (not shown: it holds an '@')";
  return "'" + text + "'";
}

// The whole text must be digits, after a minus sign at most: "", "10s", " 5" and "+5" are refused,
// as is a number too large for long long. `number` may be overwritten even when the range refuses
// it, so callers pass a local and store it only on success.
Reason read_whole_number(const std::string& text, long long low, long long high,
                         long long& number) {
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
  if (parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && number >= low &&
      number <= high) {
    return std::nullopt;
  }
  const std::string range = high == kNoBound
                                ? "of " + std::to_string(low) + " or more"
                                : "from " + std::to_string(low) + " to " + std::to_string(high);
  return "takes a whole number " + range + ", not " + quoted(text);
}

// The bounds are checked as long long before the cast, and a refused text leaves the field as it
// was.
template <typename Count>
Reason set_count(Count& field, const std::string& text, long long low, long long high) {
  long long number = 0;
  if (Reason refused = read_whole_number(text, low, high, number)) return refused;
  field = static_cast<Count>(number);
  return std::nullopt;
}

// The lower bound of 1 keeps a zero time-out from being set.
Reason set_seconds(std::chrono::seconds& field, const std::string& text) {
  long long number = 0;
  if (Reason refused = read_whole_number(text, 1, kMaxSeconds, number)) return refused;
  field = std::chrono::seconds(number);
  return std::nullopt;
}

// A limit of N calls a minute lets a client spend half of them at once.
Reason set_rate(RateLimit& limit, const std::string& text) {
  long long number = 0;
  if (Reason refused = read_whole_number(text, 0, kNoBound, number)) return refused;
  limit.per_minute = static_cast<double>(number);
  // 30 calls a minute give a burst of 15. The floor matters for small rates: 1 a minute gives a
  // burst of 1, not 0.5.
  limit.burst = std::max(1.0, static_cast<double>(number) / 2);
  return std::nullopt;
}

// N new connections a second lets a client open four seconds' worth at once.
Reason set_connection_rate(RateLimit& limit, const std::string& text) {
  long long number = 0;
  if (Reason refused = read_whole_number(text, 0, kNoBound, number)) return refused;
  // RateLimit is kept per minute, so the rate per second is converted: 64 gives 3840 a minute and
  // a burst of 256.
  limit.per_minute = static_cast<double>(number) * 60;
  limit.burst = static_cast<double>(number) * 4;
  return std::nullopt;
}

// Only these two spellings in lower case are taken; "True", "1" and an empty text are refused, and
// the field keeps its value.
Reason set_switch(bool& field, const std::string& text) {
  if (text != "true" && text != "false") return "takes true or false, not " + quoted(text);
  field = text == "true";
  return std::nullopt;
}

// HOST:PORT, the host a name or an address (an IPv6 one in brackets), the port a number.
Reason set_listen(ServerSettings& settings, const std::string& text) {
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are then taken off.
  const std::size_t colon = text.rfind(':');
  std::string host = text.substr(0, colon == std::string::npos ? 0 : colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A text without a colon also ends here, its host being empty. That must come before the port is
  // cut out, where colon + 1 would wrap round to 0 and take the whole text.
  if (host.empty() || host.find_first_of("[]") != std::string::npos) {
    return "takes HOST:PORT, not " + quoted(text);
  }
  long long port = 0;
  // A returned reason means refusal. Its wording is dropped for one that shows the whole
  // HOST:PORT.
  if (read_whole_number(text.substr(colon + 1), 0, 65'535, port)) {
    return "takes HOST:PORT with a port from 0 to 65535, not " + quoted(text);
  }
  settings.host = host;
  // Written back from the number, so "0080" is stored as "80".
  settings.port = std::to_string(port);
  return std::nullopt;
}

// Makes the pair on first use, because either of the two TLS options may be given and set first.
// parse_options checks at the end that both halves are there.
TlsFiles& tls_files(ServerSettings& settings) {
  if (!settings.tls) settings.tls = TlsFiles{};
  return *settings.tls;
}

// Decides which CLI11 command an option is attached to, and whether its value is looked up at all
// when another command runs.
enum class Scope { kEveryCommand, kServe };

// One option: --NAME on the command line, "NAME = value" in the configuration file,
// MARLUNE_SERVER_NAME (capitals, '_' for '-') in the environment.
struct KnownOption {
  std::string_view name;
  std::string_view value;  // what it takes, as the help names it; empty: true or false
  std::string_view help;
  std::string_view default_text;  // empty: none to show
  Scope scope;
  // Checks and stores the text, or returns why not. The reason leaves out the option's name, which
  // parse_options puts in front. A lambda without captures converts to this plain pointer, which
  // lets the table be constexpr.
  Reason (*set)(Invocation& invocation, const std::string& text);
};

// The order here is the order of the help and of the set calls. The default texts are for the help
// alone: an option that no source gives is not set, and its field keeps the value the Invocation
// started with, so a changed default must be changed in both places.
constexpr KnownOption kOptions[] = {
    {"database", "URL", "the store: sqlite:PATH or a postgresql:// URL", kDefaultDatabaseUrl,
     Scope::kEveryCommand,
     [](Invocation& to, const std::string& text) -> Reason {
       to.database = text;
       return std::nullopt;
     }},
    {"listen", "HOST:PORT", "where to listen; port 0: one the system picks", "127.0.0.1:8080",
     Scope::kServe,
     [](Invocation& to, const std::string& text) { return set_listen(to.settings, text); }},
    {"tls-cert", "FILE",
     "serve HTTPS with this certificate chain (PEM), from the server's certificate up; "
     "goes with --tls-key",
     "plain HTTP, for a reverse proxy in front", Scope::kServe,
     [](Invocation& to, const std::string& text) -> Reason {
       tls_files(to.settings).certificate = text;
       return std::nullopt;
     }},
    {"tls-key", "FILE", "the certificate's private key (PEM)", "", Scope::kServe,
     [](Invocation& to, const std::string& text) -> Reason {
       tls_files(to.settings).key = text;
       return std::nullopt;
     }},
    {"code-lifetime", "SECONDS", "how long a verification code is valid", "120", Scope::kServe,
     [](Invocation& to, const std::string& text) {
       return set_seconds(to.settings.code_lifetime, text);
     }},
    {"max-connections", "N", "connections open at once", "16384", Scope::kServe,
     [](Invocation& to, const std::string& text) {
       return set_count(to.settings.max_connections, text, 1, kNoBound);
     }},
    {"address-rate", "N",
     "/verifykey failures (a wrong or malformed key) a minute per client address; 0: no limit",
     "120", Scope::kServe,
     [](Invocation& to, const std::string& text) {
       return set_rate(to.settings.per_address, text);
     }},
    {"key-rate", "N", "/verifykey successes a minute per key; 0: no limit", "30", Scope::kServe,
     [](Invocation& to, const std::string& text) { return set_rate(to.settings.per_key, text); }},
    {"trust-forwarded-for", "",
     "behind a reverse proxy that sets X-Forwarded-For: the client is its last address (never "
     "without such a proxy, or clients could name any)",
     "false", Scope::kServe,
     [](Invocation& to, const std::string& text) {
       return set_switch(to.settings.trust_forwarded_for, text);
     }},
    {"request-timeout", "SECONDS", "for a whole request to arrive", "10", Scope::kServe,
     [](Invocation& to, const std::string& text) {
       return set_seconds(to.settings.request_timeout, text);
     }},
    {"idle-timeout", "SECONDS", "for a kept-alive connection's next request", "15", Scope::kServe,
     [](Invocation& to, const std::string& text) {
       return set_seconds(to.settings.idle_timeout, text);
     }},
    {"drain-timeout", "SECONDS", "on SIGTERM, for the requests under way to end", "10",
     Scope::kServe,
     [](Invocation& to, const std::string& text) {
       return set_seconds(to.settings.drain_timeout, text);
     }},
    {"threads", "N", "network threads, 1 to 256", "2", Scope::kServe,
     [](Invocation& to, const std::string& text) {
       return set_count(to.settings.network_threads, text, 1, 256);
     }},
    {"store-threads", "N", "threads answering requests over the store, 1 to 1024", "16",
     Scope::kServe,
     [](Invocation& to, const std::string& text) {
       return set_count(to.settings.store_threads, text, 1, 1024);
     }},
    {"max-connections-per-address", "N",
     "connections open at once from one client address (the peer's: behind a proxy, the "
     "proxy's, so set it high or off there); 0: no limit",
     "256", Scope::kServe,
     [](Invocation& to, const std::string& text) {
       return set_count(to.settings.max_connections_per_address, text, 0, kNoBound);
     }},
    {"connection-rate", "N",
     "new connections a second from one client address (the peer's), with a burst of four "
     "seconds' worth; 0: no limit",
     "64", Scope::kServe,
     [](Invocation& to, const std::string& text) {
       return set_connection_rate(to.settings.connection_rate, text);
     }},
    {"catalogue-dir", "DIR", "where music.db is built",
     "systemd's $CACHE_DIRECTORY, else a new directory under /tmp", Scope::kServe,
     [](Invocation& to, const std::string& text) -> Reason {
       to.settings.catalogue_directory = text;
       return std::nullopt;
     }},
    // The store's bounds.
    {"store-timeout", "SECONDS",
     "how long one store operation may wait on PostgreSQL (for a connection, connecting, a "
     "statement, a silent network) before it fails, and the request with it (503)",
     "5", Scope::kEveryCommand,
     [](Invocation& to, const std::string& text) {
       return set_seconds(to.settings.store_timeout, text);
     }},
};

std::string flag_of(const KnownOption& known) { return "--" + std::string(known.name); }

// "tls-cert" becomes MARLUNE_SERVER_TLS_CERT.
std::string environment_name(std::string_view name) {
  std::string variable(kEnvironmentPrefix);
  for (const char c : name) variable += c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return variable;
}

// Null for a name not in the table. That includes config, help and version, which is why a
// configuration file cannot set them.
const KnownOption* option_named(std::string_view name) {
  for (const KnownOption& known : kOptions) {
    if (known.name == name) return &known;
  }
  return nullptr;
}

// --- the help ---

// `words` wrapped to the help's width, each new line indented by `indent`; `column` is where
// the first word starts.
std::string wrapped(std::string_view words, std::size_t indent, std::size_t column) {
  std::string text;
  std::size_t at = column;
  bool line_empty = true;
  std::istringstream in{std::string(words)};
  for (std::string word; in >> word;) {
    // The 1 is the blank before the word; a line of exactly kHelpWidth characters still fits. A
    // word wider than the space left on a fresh line is written there overlong, since breaking
    // again would only add blank lines.
    if (!line_empty && at + 1 + word.size() > kHelpWidth) {
      text += "\n" + std::string(indent, ' ');
      at = indent;
      line_empty = true;
    }
    if (!line_empty) {
      text += ' ';
      ++at;
    }
    text += word;
    at += word.size();
    line_empty = false;
  }
  return text + "\n";
}

std::string paragraph(std::string_view words) { return "  " + wrapped(words, 2, 2); }

// "  LEFT   RIGHT", the right-hand side wrapped under its own column.
std::string two_columns(const std::string& left, std::string_view right) {
  std::string text = "  " + left;
  // At least one blank must part the columns. With the two leading blanks, a left side of 26
  // characters just fits before column 29; one of 27 gets a line to itself, and the right side
  // starts below it.
  if (text.size() + 1 > kHelpColumn) {
    text += "\n";
    text.append(kHelpColumn, ' ');
  } else {
    text.resize(kHelpColumn, ' ');
  }
  return text + wrapped(right, kHelpColumn, kHelpColumn);
}

// "user add" for that command, empty for the program.
std::string command_path(const CLI::App& app) {
  std::string path;
  // Climbs from the command to the program, putting each name in front: "add", then "user add".
  // The program itself has no parent, which ends the loop before its name is added.
  for (const CLI::App* at = &app; at->get_parent() != nullptr; at = at->get_parent()) {
    path.insert(0, path.empty() ? at->get_name() : at->get_name() + " ");
  }
  return path;
}

// With an empty filter CLI11 returns every subcommand defined; the call without an argument, used
// in chosen_commands, returns those met on the command line.
std::vector<const CLI::App*> subcommands_of(const CLI::App& app) { return app.get_subcommands({}); }

// The options a command shows in its help: its own, positional arguments apart.
std::vector<const CLI::Option*> named_options(const CLI::App& app) {
  return app.get_options([](const CLI::Option* option) { return !option->get_positional(); });
}

std::vector<const CLI::Option*> arguments_of(const CLI::App& app) {
  return app.get_options([](const CLI::Option* option) { return option->get_positional(); });
}

// What follows a command's name in its usage line.
std::string usage_arguments(const CLI::App& app) {
  if (!subcommands_of(app).empty()) return " COMMAND";
  std::string text;
  std::vector<const CLI::Option*> options = named_options(app);
  // Every command has --help, so it is not worth showing. What is left decides the form: catalogue
  // export shows " [--json]", serve with its many options " [OPTION]...", and user add just "
  // NAME".
  std::erase(options, app.get_help_ptr());
  if (options.size() == 1) text += " [" + options.front()->get_name() + "]";
  if (options.size() > 1) text += " [OPTION]...";
  for (const CLI::Option* argument : arguments_of(app)) {
    text +=
        argument->get_required() ? " " + argument->get_name() : " [" + argument->get_name() + "]";
  }
  return text;
}

// One line for each command that takes no command of its own, under `app`.
std::string command_lines(const CLI::App& app) {
  // A command with commands of its own gets no line; the recursion puts theirs in its place, so
  // "user" appears as "user add NAME", "user list" and so on.
  std::string text;
  for (const CLI::App* command : subcommands_of(app)) {
    text += subcommands_of(*command).empty()
                ? two_columns(command_path(*command) + usage_arguments(*command),
                              command->get_description())
                : command_lines(*command);
  }
  return text;
}

// `left_out` skips one option. program_help uses it for serve's --help, which the program's own
// options have already shown.
std::string option_lines(const CLI::App& app, const CLI::Option* left_out = nullptr) {
  std::string text;
  for (const CLI::Option* option : named_options(app)) {
    if (option == left_out) continue;
    // CLI11 joins all names of an option with a bare comma; "-h,--help" becomes "-h, --help".
    std::string label = option->get_name(false, true);
    if (const std::size_t comma = label.find(','); comma != std::string::npos) {
      label.insert(comma + 1, " ");
    }
    if (option->get_type_size_max() > 0) label += " " + option->get_type_name();
    text += two_columns(label, option->get_description());
  }
  return text;
}

// --config is not in kOptions, since it says where to read the others, so its line is added by
// hand.
std::string environment_lines() {
  std::string text = two_columns("--config", "MARLUNE_SERVER_CONFIG");
  for (const KnownOption& known : kOptions) {
    text += two_columns(flag_of(known), environment_name(known.name));
  }
  return text + "\n" +
         paragraph(
             "Each is MARLUNE_SERVER_ and the option's long name in capitals, '_' "
             "for '-'. An empty value counts as unset; a switch takes true or "
             "false, as in MARLUNE_SERVER_TRUST_FORWARDED_FOR=true.");
}

std::string program_help(const CLI::App& app) {
  // get_subcommand throws for an unknown name, so define_commands must keep a command called
  // "serve".
  const CLI::App& serve = *app.get_subcommand("serve");
  return "Usage: marlune-server [OPTION]... COMMAND [ARGUMENT]...\n" + wrapped(kAbout, 0, 0) +
         "\nCommands:\n" + command_lines(app) + "\nOptions:\n" + option_lines(app) +
         "\nOptions of serve:\n" + option_lines(serve, serve.get_help_ptr()) +
         "\nConfiguration file:\n" + paragraph(kConfigHelp) + "\nEnvironment:\n" +
         environment_lines() + "\nExit status:\n" + paragraph(kExitHelp);
}

std::string command_help(const CLI::App& app) {
  std::string text = "Usage: marlune-server " + command_path(app) + usage_arguments(app) + "\n" +
                     wrapped(app.get_description(), 0, 0);
  if (!subcommands_of(app).empty()) text += "\nCommands:\n" + command_lines(app);
  text += "\nOptions:\n" + option_lines(app) + "\n" +
          wrapped(
              "Every command also takes --config FILE and --database URL; marlune-server "
              "--help tells them all, the configuration file and the environment.",
              0, 0);
  return text;
}

// Subcommands inherit this formatter, so one function answers for them all; the program is the one
// without a parent.
std::string help_text(const CLI::App* app, const std::string&, CLI::AppFormatMode) {
  return app->get_parent() == nullptr ? program_help(*app) : command_help(*app);
}

// --- the command line ---

void add_option(CLI::App& app, const KnownOption& known) {
  std::string description(known.help);
  if (!known.default_text.empty())
    description += " (default: " + std::string(known.default_text) + ")";
  // An empty value name marks a switch. As a flag, it yields "true" when given alone and also
  // takes --name=false, so set_switch sees the same words as from a file. No variable is bound to
  // either kind: CLI11 keeps the texts until given_value asks for them.
  if (known.value.empty()) {
    app.add_flag(flag_of(known))->description(description);
  } else {
    app.add_option(flag_of(known))->description(description)->type_name(std::string(known.value));
  }
}

void define_commands(CLI::App& app) {
  // CLI11 copies the formatter, the help flag, the handling of extra words, fallthrough and the
  // option defaults into a subcommand when it is created. All of this must therefore stay ahead of
  // the first add_subcommand, and the option defaults ahead of the first add_option too.
  app.formatter_fn(help_text);
  app.set_help_flag("-h,--help", "print this help and exit; after a command, its own help");
  app.set_version_flag("--version", std::string("marlune-server ") + MARLUNE_VERSION,
                       "print the version and exit");
  // Unknown words are left for parse_options to name; --config and --database may follow the
  // command too; the last of an option given twice wins.
  app.allow_extras();
  app.fallthrough();
  // At most one command a level, which chosen_commands relies on. None is allowed here so that
  // incomplete can report a missing command in its own words.
  app.require_subcommand(0, 1);
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--config")
      ->description("read options from FILE (default: " + std::string(kDefaultConfigFile) +
                    ", when it exists)")
      ->type_name("FILE");

  CLI::App* serve =
      app.add_subcommand("serve", "serve the phones, the catalogue and the dashboard's JSON");
  for (const KnownOption& known : kOptions) {
    // Because serve's options belong to serve alone, "user list --threads 4" leaves the flag over,
    // and incomplete can say which command it goes with.
    add_option(known.scope == Scope::kServe ? *serve : app, known);
  }
  CLI::App* user = app.add_subcommand("user", "the users and their keys");
  // A missing NAME makes CLI11 throw RequiredError, which parse_failure turns into "user add needs
  // NAME".
  user->add_subcommand("add", "add a user; prints the new key alone on one line, once")
      ->add_option("NAME")
      ->required();
  user->add_subcommand("list", "every user, active or revoked");
  user->add_subcommand("revoke", "the user's key stops working")->add_option("NAME")->required();
  user->add_subcommand("rotate", "a new key for the user (printed once); the old one stops working")
      ->add_option("NAME")
      ->required();
  CLI::App* catalogue = app.add_subcommand("catalogue", "the catalogue of songs the phones count");
  catalogue
      ->add_subcommand("import",
                       "replace the catalogue with FILE (CSV with a header line, or a JSON "
                       "array) of title, artist, album, name, videoid")
      ->add_option("FILE")
      ->required();
  catalogue->add_subcommand("export", "the catalogue as CSV (or JSON) on standard output")
      ->add_flag("--json")
      ->description("JSON rather than CSV");
  catalogue
      ->add_subcommand("check",
                       "the display names several songs share, in FILE or in the store (exit "
                       "status 1 when there are any)")
      ->add_option("FILE");
}

// The commands chosen, outermost first: {serve}, {user, add}...
std::vector<const CLI::App*> chosen_commands(const CLI::App& app) {
  std::vector<const CLI::App*> chain;
  // Follows the commands that were parsed, one a level. The chain is empty when no command was
  // given, so callers must check before they use its front or back.
  for (const CLI::App* at = &app; !at->get_subcommands().empty();) {
    at = at->get_subcommands().front();
    chain.push_back(at);
  }
  return chain;
}

// Searches the program first, then its commands depth first; null when none of them defines the
// flag.
const CLI::App* command_with_option(const CLI::App& app, const std::string& flag) {
  if (app.get_option_no_throw(flag) != nullptr) return &app;
  for (const CLI::App* command : subcommands_of(app)) {
    if (const CLI::App* found = command_with_option(*command, flag)) return found;
  }
  return nullptr;
}

std::string one_of_the_commands(const CLI::App& app) {
  std::string list;
  const std::vector<const CLI::App*> commands = subcommands_of(app);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // For user this gives "user takes add NAME, list, revoke NAME or rotate NAME": commas between,
    // and "or" before the last.
    list += (i == 0                     ? ""
             : i + 1 == commands.size() ? " or "
                                        : ", ") +
            commands[i]->get_name() + usage_arguments(*commands[i]);
  }
  const std::string path = command_path(app);
  return (path.empty() ? "marlune-server" : path) + " takes " + list;
}

// Why the command line is not understood: a word no command or option took, or a command
// without the command it needs; none when it is whole.
Reason incomplete(const CLI::App& app, const std::vector<const CLI::App*>& chain) {
  // Gathers the leftovers of the subcommands as well; the first one is what the message names.
  std::vector<std::string> left = app.remaining(true);
  std::erase(left, "--");  // CLI11 keeps the end of the options among the words it left
  if (!left.empty()) {
    const std::string& word = left.front();
    // A lone "-" counts as a word, not an option. For "--listen=x" only "--listen" is looked up
    // and shown, so the value stays out of the message.
    if (word.size() > 1 && word.front() == '-') {
      const std::string flag = word.substr(0, word.find('='));
      const CLI::App* owner = command_with_option(app, flag);
      if (owner == nullptr) return "unknown option " + quoted(flag);
      return flag + " is an option of " + command_path(*owner) + ": give it after " +
             command_path(*owner);
    }
    // The word stands where a command was expected: "user frob" is answered with the list of
    // user's commands, then "not 'frob'".
    if (chain.empty() || !subcommands_of(*chain.back()).empty()) {
      return (chain.empty() ? "unknown command " : one_of_the_commands(*chain.back()) + ", not ") +
             quoted(word);
    }
    // The command is whole and the word is one too many: "user list ann" gives "user list takes no
    // argument, not 'ann'", and "user add ann bob" gives "user add takes NAME, not also 'bob'".
    const std::string arguments = usage_arguments(*chain.back());
    return command_path(*chain.back()) + " takes" +
           (arguments.empty() ? " no argument, not " : arguments + ", not also ") + quoted(word);
  }
  // Tested after the leftovers, so that a mistyped command is named rather than reported as
  // missing.
  if (chain.empty()) return "no command: " + one_of_the_commands(app);
  if (!subcommands_of(*chain.back()).empty()) return one_of_the_commands(*chain.back());
  return std::nullopt;
}

// A CLI11 failure in plain words.
std::string parse_failure(const CLI::App& app, const CLI::ParseError& error,
                          const std::vector<std::string>& arguments) {
  const std::vector<const CLI::App*> chain = chosen_commands(app);
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && !chain.empty()) {
    return command_path(*chain.back()) + " needs" + usage_arguments(*chain.back());
  }
  // Only the last argument can lack its value: every other one has a next to take.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && !arguments.empty() &&
      arguments.back().rfind('-', 0) == 0) {
    return arguments.back().substr(0, arguments.back().find('=')) + " needs a value";
  }
  return error.what();
}

// --- the configuration file and the environment ---

struct ConfigEntry {
  std::string name;
  std::string value;
  int line = 0;
};

// What read_config found. `failure` is empty on success and must be checked before the entries are
// used, since those ahead of a bad line are still in the list.
struct ConfigFile {
  std::string path;  // empty: none is read
  std::vector<ConfigEntry> entries;
  std::string failure;
};

std::string trimmed(std::string_view text) {
  // The carriage return is dropped too, so files with Windows line ends read the same. A text of
  // blanks alone comes back empty.
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

// Tests the shape only, which turns away headings such as "[serve]" and capitals; option_named
// then decides whether the option exists.
bool is_option_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The entries of a configuration file's text, or why its first bad line is refused.
void parse_config_text(const std::string& text, ConfigFile& file) {
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    // Blank and comment lines are counted too, so the number in a message is the one an editor
    // shows.
    ++number;
    const std::string content = trimmed(line);
    if (content.empty() || content.front() == '#') continue;
    // The first '=' splits the line, so a value may hold more of them: "database = sqlite:a=b"
    // gives "sqlite:a=b". A # after the value is not a comment and stays part of it.
    const std::size_t equals = content.find('=');
    const std::string where = file.path + ", line " + std::to_string(number);
    const std::string name = trimmed(content.substr(0, equals));
    if (equals == std::string::npos || !is_option_name(name)) {
      file.failure = where + ": not name = value";
      return;
    }
    if (option_named(name) == nullptr) {
      file.failure = where;
      file.failure.append(": no option '").append(name).append("' for a configuration file");
      return;
    }
    file.entries.push_back({name, trimmed(content.substr(equals + 1)), number});
  }
}

// The file --config names, else MARLUNE_SERVER_CONFIG, else the default one when it exists
// (silently none when it does not); a named file that cannot be read is a failure.
ConfigFile read_config(const CLI::App& app, const OptionSources& sources) {
  ConfigFile file;
  const CLI::Option* config = app.get_option("--config");
  // An empty variable counts as unset, and the default file is then tried.
  const std::optional<std::string> from_environment = sources.environment("MARLUNE_SERVER_CONFIG");
  if (config->count() > 0) {
    file.path = config->results().back();
  } else if (from_environment && !from_environment->empty()) {
    file.path = *from_environment;
  } else {
    std::error_code ignored;
    // The overload with an error code does not throw; a failure to look counts as no file, and the
    // options then come from the command line and the environment alone.
    if (!std::filesystem::exists(sources.default_config, ignored)) return file;
    file.path = sources.default_config;
  }
  std::ifstream in(file.path, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf())) {
    file.failure = "cannot read the configuration file " + file.path + ": " + std::strerror(errno);
    return file;
  }
  parse_config_text(std::move(text).str(), file);
  return file;
}

// The value an option is given, and where it comes from for a message (empty: the command line).
struct GivenValue {
  std::string text;
  std::string source;
};

// Looks at the command line, then the file, then the environment, and stops at the first that has
// the option. `command` must be the one the option was defined on, or get_option throws.
std::optional<GivenValue> given_value(const KnownOption& known, const CLI::App& command,
                                      const ConfigFile& file, const OptionSources& sources) {
  const CLI::Option* option = command.get_option(flag_of(known));
  if (option->count() > 0) return GivenValue{option->results().back(), ""};
  // Searched from the end, so the last of several lines for one option wins, as on the command
  // line. An empty value in the file counts as given and goes to the option's set function.
  const auto in_file =
      std::find_if(file.entries.rbegin(), file.entries.rend(),
                   [&known](const ConfigEntry& entry) { return entry.name == known.name; });
  if (in_file != file.entries.rend()) {
    return GivenValue{in_file->value,
                      " (from " + file.path + ", line " + std::to_string(in_file->line) + ")"};
  }
  const std::string variable = environment_name(known.name);
  // Here an empty value counts as unset, unlike one in the file. The source begins with a blank
  // because it is joined to the flag: "--threads (from MARLUNE_SERVER_THREADS) takes ...".
  if (std::optional<std::string> value = sources.environment(variable); value && !value->empty()) {
    return GivenValue{*value, " (from " + variable + ")"};
  }
  return std::nullopt;
}

// No invocation and nothing to print: just the reason and the usage status.
ParsedOptions refused(const std::string& reason) { return {std::nullopt, {}, reason, kUsageError}; }

// The command's words and arguments, as the runner reads them.
void add_command_words(const std::vector<const CLI::App*>& chain, Invocation& invocation) {
  // Gives {user, add, ann} for "user add ann"; an optional argument left out adds nothing. The
  // chain must not be empty, which incomplete has ensured by the time this runs.
  for (const CLI::App* command : chain) invocation.command.push_back(command->get_name());
  for (const CLI::Option* argument : arguments_of(*chain.back())) {
    if (argument->count() > 0) invocation.command.push_back(argument->results().back());
  }
}

}  // namespace

// Everything the parse needs comes through `sources`, the environment included, so a caller can
// supply its own arguments, variables and default file. An invocation is returned only once all
// checks have passed; asking for help or the version gives its text with status 0.
ParsedOptions parse_options(const OptionSources& sources) {
  CLI::App app(std::string(kAbout), "marlune-server");
  define_commands(app);
  // CLI11 takes a vector of arguments from its back, so it wants them reversed. The copy also
  // leaves sources.arguments in order for parse_failure.
  std::vector<std::string> reversed(sources.arguments.rbegin(), sources.arguments.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help and version are thrown as kinds of ParseError, so their handlers must stay ahead of the
    // general one. app.help() passes on to the command chosen, so "user add --help" prints the
    // help of user add.
    return {std::nullopt, app.help(), {}, 0};
  } catch (const CLI::CallForVersion& version) {
    return {std::nullopt, std::string(version.what()) + "\n", {}, 0};
  } catch (const CLI::ParseError& error) {
    return refused(parse_failure(app, error, sources.arguments));
  }
  const std::vector<const CLI::App*> chain = chosen_commands(app);
  if (Reason reason = incomplete(app, chain)) return refused(*reason);

  Invocation invocation;
  add_command_words(chain, invocation);
  // Only a command that defines --json has the option; for the others the lookup gives null and
  // the field stays as it is.
  if (const CLI::Option* json = chain.back()->get_option_no_throw("--json");
      json != nullptr && json->count() > 0) {
    if (Reason reason = set_switch(invocation.json, json->results().back())) {
      return refused("--json " + *reason);
    }
  }
  // Read only once the command line is whole, so its mistakes are reported first. The file is read
  // for every command, and a bad line stops "user list" as well as serve.
  const ConfigFile file = read_config(app, sources);
  if (!file.failure.empty()) return refused(file.failure);
  const bool serving = invocation.command.front() == "serve";
  for (const KnownOption& known : kOptions) {
    // A serve option with a bad value in the file or the environment does not stop the other
    // commands, since it is not looked up for them.
    if (known.scope == Scope::kServe && !serving) continue;
    // While serving, the front of the chain is serve itself, where define_commands put these
    // options; the rest are on the program.
    const CLI::App& command = known.scope == Scope::kServe ? *chain.front() : app;
    const std::optional<GivenValue> given = given_value(known, command, file, sources);
    if (!given) continue;
    if (Reason reason = known.set(invocation, given->text)) {
      return refused(flag_of(known) + given->source + " " + *reason);
    }
  }
  // Checked after the loop because the two halves may come from different sources, such as the
  // certificate from the file and the key from the environment. An empty path counts as missing;
  // with neither option given, tls is unset and the test passes.
  const std::optional<TlsFiles>& tls = invocation.settings.tls;
  if (tls && (tls->certificate.empty() || tls->key.empty())) {
    return refused("--tls-cert and --tls-key go together");
  }
  return {std::move(invocation), {}, {}, 0};
}

// Keeps an unset variable (none) apart from an empty one; given_value and read_config decide what
// empty means. The text is copied out of the environment's own storage.
std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace marlune::server
