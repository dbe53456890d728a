#include "server/command_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <system_error>

#include "base/console.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "server/catalogue_import.hpp"
#include "server/http_server.hpp"
#include "server/options.hpp"
#include "server/secrets.hpp"
#include "server/store_url.hpp"
#include "server/user_name.hpp"

namespace marlune::server {

namespace {

constexpr int kUsageError = 2;

// One write per line, so that lines from several threads never mix.
void complain(const std::string& reason) {
  std::cerr << ("marlune-server: " + one_line(reason) + "\n") << std::flush;
}

int usage_error(const std::string& reason) {
  complain(reason);
  std::cerr << "Try marlune-server --help.\n" << std::flush;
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

// The store at `url` within `limits`; one that does not exist yet is made only when `make` is
// true.
std::optional<Store> open_or_complain(const std::string& url, bool make,
                                      const StoreLimits& limits) {
  OpenedStore opened = make ? open_store(url, limits) : open_existing_store(url, limits);
  if (!opened.store) complain(opened.failure);
  return opened.store;
}

// An owner's command makes one store call at a time.
StoreLimits command_limits(const Invocation& invocation) {
  return {1, invocation.settings.store_timeout};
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

int list_users(Store& store) {
  const StoreResult<std::vector<User>> users = store.list_users();
  if (users.failure) return store_failed(users.failure);
  for (const User& user : users.value) {
    std::cout << user.name << "\t" << (user.active ? "active" : "revoked") << "\tadded "
              << utc_time(user.created_at) << "\n";
  }
  return 0;
}

// add NAME, list, revoke NAME or rotate NAME; only add makes the store.
int user_command(const Invocation& invocation) {
  const std::vector<std::string>& words = invocation.command;
  const std::string& verb = words[1];
  if (verb != "list" && !is_user_name(words[2])) {
    return usage_error("a user's name is 1 to 64 letters, digits, '.', '_' or '-'");
  }
  std::optional<Store> opened =
      open_or_complain(invocation.database, verb == "add", command_limits(invocation));
  if (!opened) return 1;
  Store& store = *opened;
  if (verb == "list") return list_users(store);
  const std::string& name = words[2];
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

// The whole content of the file at `path` (a pipe too), or the system's reason.
Result<std::string> file_text(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return failed_with<std::string>(std::generic_category().message(errno));
  std::string text;
  std::array<char, std::size_t{64} * 1024> buffer{};
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got == 0) return {std::move(text), {}};
    if (got > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (errno != EINTR) {
      return failed_with<std::string>(std::generic_category().message(errno));
    }
  }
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
  const Result<std::string> text = file_text(path);
  if (!text.value) {
    complain("cannot read " + path + ": " + text.failure);
    return std::nullopt;
  }
  ParsedCatalogue parsed = parse_catalogue(*text.value);
  if (!parsed.failure.empty()) {
    complain(path + ": " + parsed.failure);
    return std::nullopt;
  }
  return parsed;
}

// import FILE, export or check [FILE]; only import makes the store.
int catalogue_command(const Invocation& invocation) {
  const std::vector<std::string>& words = invocation.command;
  const std::string& verb = words[1];
  if (verb == "check" && words.size() == 3) {
    const std::optional<ParsedCatalogue> parsed = read_catalogue_file(words[2]);
    if (!parsed) return 1;
    return print_shared_names(parsed->songs) == 0 ? 0 : 1;
  }
  std::optional<Store> store =
      open_or_complain(invocation.database, verb == "import", command_limits(invocation));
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
  std::cout << (invocation.json ? catalogue_json(catalogue.value.songs)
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

int serve_command(Invocation& invocation) {
  ServerSettings& settings = invocation.settings;
  // A connection for each store thread, and one for the housekeeping's.
  const StoreLimits limits{static_cast<std::size_t>(settings.store_threads) + 1,
                           settings.store_timeout};
  std::optional<Store> store = open_or_complain(invocation.database, true, limits);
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
  ParsedOptions parsed = parse_options({arguments, process_environment});
  if (!parsed.invocation) {
    if (!parsed.failure.empty()) return usage_error(parsed.failure);
    std::cout << parsed.output << std::flush;
    return std::cout ? parsed.exit_status : 1;
  }
  Invocation& invocation = *parsed.invocation;
  const std::string& command = invocation.command.front();
  if (command == "serve") return serve_command(invocation);
  if (command == "user") return user_command(invocation);
  return catalogue_command(invocation);
}

}  // namespace marlune::server
