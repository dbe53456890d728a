#include "server/command_line.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>

#include "base/console.hpp"
#include "server/catalogue_import.hpp"
#include "server/http_server.hpp"
#include "server/secrets.hpp"
#include "server/store_url.hpp"
#include "server/user_name.hpp"

namespace marlune::server {

namespace {

constexpr int kUsageError = 2;

constexpr const char* kUsage =
    "usage: marlune-server [--database URL] COMMAND\n"
    "\n"
    "  serve [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE] [OPTION]...\n"
    "      serve the phones, the catalogue and the dashboard's JSON (default 127.0.0.1:8080,\n"
    "      plain HTTP without a certificate); options, with their defaults:\n"
    "        --code-lifetime SECONDS    how long a verification code is valid (120)\n"
    "        --max-connections N        connections open at once (16384)\n"
    "        --address-rate N           /verifykey calls a minute per client address (120, 0: "
    "off)\n"
    "        --key-rate N               /verifykey calls a minute per key (30, 0: off)\n"
    "        --trust-forwarded-for      behind a reverse proxy: the client is the last address\n"
    "                                   of X-Forwarded-For (only if the proxy sets it)\n"
    "        --request-timeout SECONDS  for a whole request to arrive (10)\n"
    "        --idle-timeout SECONDS     for a kept-alive connection's next request (15)\n"
    "        --drain-timeout SECONDS    on SIGTERM, for the requests under way to end (10)\n"
    "        --threads N                network threads (2)\n"
    "        --store-threads N          threads answering requests over the store (16)\n"
    "        --catalogue-dir DIR        where music.db is built (a new directory under /tmp)\n"
    "  user add NAME       add a user; prints the new key alone on one line, once\n"
    "  user list           every user, active or revoked\n"
    "  user revoke NAME    the user's key stops working\n"
    "  user rotate NAME    a new key for the user (printed once); the old one stops working\n"
    "  catalogue import FILE       replace the catalogue with FILE (CSV with a header line, or\n"
    "                              a JSON array) of title, artist, album, name, videoid\n"
    "  catalogue export [--json]   the catalogue as CSV (or JSON) on standard output\n"
    "  catalogue check [FILE]      the display names several songs share (exit status 1)\n"
    "\n"
    "--database is sqlite:PATH (default sqlite:marlune-server.db) or a postgresql:// URL.\n";

// One write per line, so that lines from several threads never mix.
void complain(const std::string& reason) {
  std::cerr << ("marlune-server: " + one_line(reason) + "\n") << std::flush;
}

int usage_error(const std::string& reason) {
  complain(reason);
  std::cerr << "Try marlune-server --help.\n";
  return kUsageError;
}

UnixSeconds unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string utc_time(UnixSeconds time) {
  const std::time_t seconds = time;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc));
}

std::optional<long long> whole_number(const std::string& text) {
  long long value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// The parsed command line: the database, the command's words and serve's settings.
struct CommandLine {
  std::string database = kDefaultDatabaseUrl;
  std::vector<std::string> words;
  ServerSettings settings;
  bool json = false;
  bool help = false;
};

std::optional<std::string> set_listen(ServerSettings& settings, const std::string& value) {
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
    return "--listen takes HOST:PORT";
  }
  std::string host = value.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  settings.host = host;
  settings.port = value.substr(colon + 1);
  return std::nullopt;
}

// Applies one option with a value; a reason when it is not understood.
std::optional<std::string> set_option(CommandLine& line, const std::string& name,
                                      const std::string& value) {
  ServerSettings& settings = line.settings;
  if (name == "--database") {
    line.database = value;
    return std::nullopt;
  }
  if (name == "--listen") return set_listen(settings, value);
  if (name == "--tls-cert" || name == "--tls-key") {
    if (!settings.tls) settings.tls = TlsFiles{};
    (name == "--tls-cert" ? settings.tls->certificate : settings.tls->key) = value;
    return std::nullopt;
  }
  if (name == "--catalogue-dir") {
    settings.catalogue_directory = value;
    return std::nullopt;
  }
  const std::optional<long long> number = whole_number(value);
  if (!number) return name + " takes a whole number";
  const auto seconds = std::chrono::seconds(*number);
  if (name == "--code-lifetime" && *number > 0) {
    settings.code_lifetime = seconds;
  } else if (name == "--max-connections" && *number > 0) {
    settings.max_connections = static_cast<std::size_t>(*number);
  } else if (name == "--address-rate" || name == "--key-rate") {
    RateLimit& limit = name == "--address-rate" ? settings.per_address : settings.per_key;
    limit.per_minute = static_cast<double>(*number);
    limit.burst = std::max(1.0, static_cast<double>(*number) / 2);
  } else if (name == "--request-timeout" && *number > 0) {
    settings.request_timeout = seconds;
  } else if (name == "--idle-timeout" && *number > 0) {
    settings.idle_timeout = seconds;
  } else if (name == "--drain-timeout" && *number > 0) {
    settings.drain_timeout = seconds;
  } else if (name == "--threads" && *number > 0 && *number <= 256) {
    settings.network_threads = static_cast<int>(*number);
  } else if (name == "--store-threads" && *number > 0 && *number <= 1024) {
    settings.store_threads = static_cast<int>(*number);
  } else {
    return "unknown option or value out of range: " + name;
  }
  return std::nullopt;
}

std::optional<std::string> parse(const std::vector<std::string>& arguments, CommandLine& line) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      line.help = true;
    } else if (argument == "--json") {
      line.json = true;
    } else if (argument == "--trust-forwarded-for") {
      line.settings.trust_forwarded_for = true;
    } else if (argument.size() > 2 && argument.rfind("--", 0) == 0) {
      if (i + 1 == arguments.size()) return argument + " needs a value";
      if (std::optional<std::string> reason = set_option(line, argument, arguments[++i])) {
        return reason;
      }
    } else {
      line.words.push_back(argument);
    }
  }
  return std::nullopt;
}

std::optional<Store> open_or_complain(const std::string& url) {
  OpenedStore opened = open_store(url);
  if (!opened.store) complain(opened.failure);
  return opened.store;
}

int store_failed(const StoreFailure& failure) {
  complain("store failure: " + *failure);
  return 1;
}

// --- users ---

int print_new_key(const std::optional<std::string>& key) {
  std::cout << *key << "\n" << std::flush;
  return std::cout ? 0 : 1;
}

int user_command(Store& store, const std::vector<std::string>& words) {
  const std::string& verb = words[1];
  if (verb == "list" && words.size() == 2) {
    const StoreResult<std::vector<User>> users = store.list_users();
    if (users.failure) return store_failed(users.failure);
    for (const User& user : users.value) {
      std::cout << user.name << "\t" << (user.active ? "active" : "revoked") << "\tadded "
                << utc_time(user.created_at) << "\n";
    }
    return 0;
  }
  if (words.size() != 3 || (verb != "add" && verb != "revoke" && verb != "rotate")) {
    return usage_error("user takes add NAME, list, revoke NAME or rotate NAME");
  }
  const std::string& name = words[2];
  if (!is_user_name(name)) {
    return usage_error("a user's name is 1 to 64 letters, digits, '.', '_' or '-'");
  }
  if (verb == "revoke") {
    const StoreResult<UserChange> revoked = store.revoke_user(name);
    if (revoked.failure) return store_failed(revoked.failure);
    if (revoked.value == UserChange::kNoSuchUser) {
      complain("no user " + name);
      return 1;
    }
    std::cout << "revoked " << name << "\n";
    return 0;
  }
  const std::optional<std::string> key = new_key();
  if (!key) {
    complain("the CSPRNG failed");
    return 1;
  }
  const StoreResult<UserChange> changed = verb == "add"
                                              ? store.add_user(name, hash_secret(*key), unix_now())
                                              : store.rotate_key(name, hash_secret(*key));
  if (changed.failure) return store_failed(changed.failure);
  if (changed.value == UserChange::kNameTaken) {
    complain("a user " + name + " exists already");
    return 1;
  }
  if (changed.value == UserChange::kNoSuchUser) {
    complain("no user " + name);
    return 1;
  }
  return print_new_key(key);
}

// --- the catalogue ---

std::optional<std::string> file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return std::move(text).str();
}

// Prints the shared display names; gives how many there are.
std::size_t print_shared_names(const std::vector<CatalogueSong>& songs) {
  const std::vector<SharedDisplayName> shared = shared_display_names(songs);
  for (const SharedDisplayName& group : shared) {
    std::string names;
    for (const std::string& name : group.names) names += (names.empty() ? "" : ", ") + name;
    std::cout << "\"" << one_line(group.display_name) << "\" is the display name of "
              << group.names.size() << " songs: " << one_line(names) << "\n";
  }
  return shared.size();
}

std::optional<ParsedCatalogue> read_catalogue_file(const std::string& path) {
  const std::optional<std::string> text = file_text(path);
  if (!text) {
    complain("cannot read " + path);
    return std::nullopt;
  }
  ParsedCatalogue parsed = parse_catalogue(*text);
  if (!parsed.failure.empty()) {
    complain(path + ": " + parsed.failure);
    return std::nullopt;
  }
  return parsed;
}

int catalogue_command(const CommandLine& line) {
  const std::vector<std::string>& words = line.words;
  const std::string& verb = words[1];
  if (verb == "check" && words.size() == 3) {
    const std::optional<ParsedCatalogue> parsed = read_catalogue_file(words[2]);
    if (!parsed) return 1;
    return print_shared_names(parsed->songs) == 0 ? 0 : 1;
  }
  const bool known = (verb == "import" && words.size() == 3) ||
                     ((verb == "export" || verb == "check") && words.size() == 2);
  if (!known) return usage_error("catalogue takes import FILE, export [--json] or check [FILE]");
  std::optional<Store> store = open_or_complain(line.database);
  if (!store) return 1;
  if (verb == "import") {
    const std::optional<ParsedCatalogue> parsed = read_catalogue_file(words[2]);
    if (!parsed) return 1;
    const StoreResult<CatalogueVersion> version =
        store->replace_catalogue(parsed->songs, unix_now());
    if (version.failure) return store_failed(version.failure);
    print_shared_names(parsed->songs);
    std::cout << "imported " << parsed->songs.size() << " songs: catalogue version "
              << version.value.number << "\n";
    return 0;
  }
  const StoreResult<Catalogue> catalogue = store->read_catalogue();
  if (catalogue.failure) return store_failed(catalogue.failure);
  if (verb == "check") return print_shared_names(catalogue.value.songs) == 0 ? 0 : 1;
  std::cout << (line.json ? catalogue_json(catalogue.value.songs)
                          : catalogue_csv(catalogue.value.songs));
  return std::cout.flush() ? 0 : 1;
}

// --- serve ---

// Where music.db is built: the given directory, systemd's cache directory, or one made now under
// /tmp and removed when the server stops.
struct CatalogueDirectory {
  std::string path;  // empty when none could be made
  bool made = false;
};

CatalogueDirectory catalogue_directory(const std::string& given) {
  if (!given.empty()) return {given};
  if (const char* cache = std::getenv("CACHE_DIRECTORY"); cache != nullptr && *cache != '\0') {
    const std::string first(cache);
    return {first.substr(0, first.find(':'))};
  }
  std::string made = "/tmp/marlune-server-XXXXXX";
  if (mkdtemp(made.data()) == nullptr) return {};
  return {made, true};
}

int serve_command(CommandLine& line) {
  ServerSettings& settings = line.settings;
  if (settings.tls && (settings.tls->certificate.empty() || settings.tls->key.empty())) {
    return usage_error("--tls-cert and --tls-key go together");
  }
  std::optional<Store> store = open_or_complain(line.database);
  if (!store) return 1;
  const CatalogueDirectory directory = catalogue_directory(settings.catalogue_directory);
  if (directory.path.empty()) {
    complain("cannot make a directory for music.db under /tmp");
    return 1;
  }
  settings.catalogue_directory = directory.path;
  ServerState state;
  state.store = std::move(*store);
  state.settings = settings;
  state.per_address.limit = settings.per_address;
  state.per_key.limit = settings.per_key;
  state.clock = unix_now;
  state.log = complain;
  const int status = serve(state);
  if (directory.made) {
    std::error_code ignored;
    std::filesystem::remove_all(directory.path, ignored);
  }
  return status;
}

}  // namespace

int run_command_line(const std::vector<std::string>& arguments) {
  CommandLine line;
  if (std::optional<std::string> reason = parse(arguments, line)) return usage_error(*reason);
  if (line.help) {
    std::cout << kUsage;
    return 0;
  }
  const std::vector<std::string>& words = line.words;
  if (words.empty()) return usage_error("no command");
  const bool serving = words[0] == "serve";
  const bool sets_serve_options = line.settings.tls || !line.settings.catalogue_directory.empty() ||
                                  line.settings.trust_forwarded_for;
  if (!serving && sets_serve_options) return usage_error("that option belongs to serve");
  if (serving) {
    if (words.size() != 1) return usage_error("serve takes options only");
    return serve_command(line);
  }
  if (words[0] == "catalogue" && words.size() >= 2) return catalogue_command(line);
  if (words[0] == "user" && words.size() >= 2) {
    std::optional<Store> store = open_or_complain(line.database);
    if (!store) return 1;
    return user_command(*store, words);
  }
  return usage_error("unknown command: " + words[0]);
}

}  // namespace marlune::server
