#include "storage/catalogue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fatal.hpp"
#include "net/wire.hpp"
#include "storage/sqlite.hpp"
#include "support/console_capture.hpp"
#include "support/http_test_server.hpp"
#include "support/sandbox_fs.hpp"
#include "support/sql_files.hpp"

namespace marlune {
namespace {

using test::ScriptedResponse;
using test::TestHttpServer;
using Action = ScriptedResponse::Action;
using Coding = ScriptedResponse::Coding;

constexpr const char* kDirectory = "/sdcard/marlune";
constexpr const char* kCatalogue = "/sdcard/marlune/music.db";
std::string catalogue_with(const std::vector<std::string>& rows) {
  return test::database_bytes(test::catalogue_statements(rows));
}

std::string describe(const VideoId& id) {
  struct {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(std::int64_t value) const { return "integer " + std::to_string(value); }
    std::string operator()(double value) const { return "real " + std::to_string(value); }
    std::string operator()(const std::string& value) const { return "'" + value + "'"; }
  } visitor;
  return std::visit(visitor, id);
}

// Every field, so that a comparison shows which one differs.
std::string describe(const CatalogueEntry& entry) {
  return entry.listmusicname + " | " + describe(entry.listvideoid) + " | " + entry.fileartistname +
         " | " + entry.filealbumname.value_or("<NULL>") + " | " + entry.filemusictitle;
}

std::vector<std::string> describe(const std::vector<CatalogueEntry>& entries) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const CatalogueEntry& entry : entries) lines.push_back(describe(entry));
  return lines;
}

std::vector<std::string> describe(const std::optional<std::vector<CatalogueEntry>>& entries) {
  return entries ? describe(*entries) : std::vector<std::string>{"<not loaded>"};
}

// How many entries a walk gave; none when the catalogue was not loaded.
std::optional<std::size_t> count_of(const std::optional<std::vector<CatalogueEntry>>& entries) {
  if (!entries) return std::nullopt;
  return entries->size();
}

std::vector<std::string> files_in_working_directory() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kDirectory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A phone with an empty working directory whose catalogue comes from the status server, MSSERVER
// naming a local TLS test server that the download trusts.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    test::reset_android_roots();
    test::make_directories(kDirectory);
    ::setenv("MSSERVER", server.base_url().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("MSSERVER");
    test::reset_android_roots();
  }

  // get_db_values from `source`, with what it printed.
  std::optional<std::vector<CatalogueEntry>> walk(std::string& printed,
                                                  const CatalogueSource& source = {}) {
    console.printed();
    std::optional<std::vector<CatalogueEntry>> entries = get_db_values(source, settings, memory);
    printed = console.printed();
    return entries;
  }

  test::ConsoleCapture console;  // what every call of the test prints

  TestHttpServer server{TestHttpServer::Transport::kTls};
  HttpSettings settings = {test::test_certificates().ca, std::chrono::seconds(5),
                           std::chrono::seconds(1)};
  CatalogueFailureMemory memory;
  const std::string one_song =
      catalogue_with({"('Song', 'v1', 'f', 'mp3', 'Artist', 'Album', 'Title')"});
};

TEST_F(Catalogue, AnythingAtThePathIsUsedWithoutARequest) {
  server.set_script({{"*", {{200, {}, one_song}}}});
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::size_t> entries;
  };
  const Case cases[] = {
      {"an empty file", "", std::nullopt},
      {"an error page", "<html>Not Found</html>", std::nullopt},
      {"a catalogue",
       catalogue_with({"('A', 'v', '', '', 'B', NULL, 'C')", "('D', 'v', '', '', 'E', NULL, 'F')"}),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(kCatalogue, c.content);
    std::string printed;
    EXPECT_EQ(count_of(walk(printed)), c.entries);
    EXPECT_EQ(test::read_file(kCatalogue), c.content);
  }
  SCOPED_TRACE("a directory");
  std::filesystem::remove(kCatalogue);
  test::make_directories(kCatalogue);
  std::string printed;
  EXPECT_FALSE(walk(printed).has_value());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Catalogue, MissingFileIsDownloadedDecodedStoredAndLoaded) {
  for (const Coding coding : {Coding::kIdentity, Coding::kGzip}) {
    SCOPED_TRACE(static_cast<int>(coding));
    std::filesystem::remove(kCatalogue);
    server.set_script({{wire::kCataloguePath, {{200, {}, one_song, coding}}}});
    const std::size_t before = server.requests().size();

    std::string printed;
    EXPECT_EQ(describe(walk(printed)),
              std::vector<std::string>{"Song | 'v1' | Artist | Album | Title"});
    EXPECT_EQ(printed, "");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().method + " " + requests.back().target,
              "GET /assets/marlune/music.db");
    EXPECT_EQ(test::read_file(kCatalogue), one_song);
    EXPECT_EQ(files_in_working_directory(), std::vector<std::string>{"music.db"});

    walk(printed);
    EXPECT_EQ(server.requests().size(), before + 1) << "a present file is never fetched again";
  }
}

TEST_F(Catalogue, FailedDownloadEndsTheServiceAndWritesNothing) {
  struct Case {
    const char* name;
    ScriptedResponse scripted;
  };
  const Case cases[] = {
      {"404 with a body", {404, {{"Content-Type", "text/html"}}, "<h1>Not Found</h1>"}},
      {"500 with a database", {500, {}, one_song}},
      {"redirect to itself", {302, {{"Location", wire::kCataloguePath}}, ""}},
      {"closes before answering", {200, {}, "", Coding::kIdentity, Action::kClose}},
      {"closes inside the body", {200, {}, one_song, Coding::kIdentity, Action::kTruncate}},
      {"never answers", {200, {}, "", Coding::kIdentity, Action::kHang}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_script({{wire::kCataloguePath, {c.scripted}}});
    EXPECT_THROW(get_db_values(CatalogueSource{}, settings, memory), FatalEnd);
    EXPECT_EQ(console.printed(), "Could not download the database.\n");
    EXPECT_TRUE(files_in_working_directory().empty());
  }
  // Nothing listens at the status server, nor at a named host (no host resolves in the sandbox).
  const struct {
    CatalogueSource source;
    const char* msserver;
  } unreachable[] = {
      {{CatalogueKind::kStatusServer, ""}, "https://127.0.0.1:1"},
      {{CatalogueKind::kHost, "catalogue.marlune.invalid"}, "https://127.0.0.1:1"},
  };
  for (const auto& c : unreachable) {
    SCOPED_TRACE(c.source.host);
    ::setenv("MSSERVER", c.msserver, 1);
    EXPECT_THROW(get_db_values(c.source, settings, memory), FatalEnd);
    EXPECT_EQ(console.printed(), "Could not download the database.\n");
    EXPECT_TRUE(files_in_working_directory().empty());
  }
}

// MSSERVER is read at each download: a missing file comes from where it names then, and from
// nowhere, with the reason, once it names no https server.
TEST_F(Catalogue, EachDownloadTakesMsserverAsItIsThen) {
  server.set_script({{"*", {{200, {}, one_song}}}});
  const std::string host = server.base_url().substr(std::string("https://").size());
  const struct {
    const char* name;
    std::optional<std::string> msserver;  // none: unset
    CatalogueKind kind;
    std::string target;  // of the download; "" for none
    std::string reason;  // explained when there is no download
  } cases[] = {
      {"https", server.base_url(), CatalogueKind::kStatusServer, wire::kCataloguePath, ""},
      {"https with a path", server.base_url() + "/mirror", CatalogueKind::kStatusServer,
       std::string("/mirror") + wire::kCataloguePath, ""},
      {"plain http", "http://" + host, CatalogueKind::kStatusServer, "",
       "no catalogue download: the status server is plain http://, and the catalogue comes over "
       "https only; put music.db in place by hand"},
      {"unset", std::nullopt, CatalogueKind::kStatusServer, "",
       "no catalogue download: MSSERVER is not set"},
      {"a by-hand build", server.base_url(), CatalogueKind::kByHand, "",
       "no catalogue download: this build takes music.db put in place by hand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kCatalogue);
    if (c.msserver) {
      ::setenv("MSSERVER", c.msserver->c_str(), 1);
    } else {
      ::unsetenv("MSSERVER");
    }
    const std::size_t before = server.requests().size();
    std::string printed;
    if (c.target.empty()) {
      EXPECT_THROW(walk(printed, {c.kind, ""}), FatalEnd);
      EXPECT_EQ(console.printed(), "Could not download the database.\n");
      EXPECT_EQ(console.explained(), "marlune: " + c.reason + "\n");
      EXPECT_EQ(server.requests().size(), before);
      EXPECT_TRUE(files_in_working_directory().empty());
      continue;
    }
    EXPECT_EQ(count_of(walk(printed, {c.kind, ""})), 1u);
    EXPECT_EQ(printed, "");
    ASSERT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.requests().back().target, c.target);
  }
}

TEST_F(Catalogue, DisplayNamesJoinTitleArtistAndAlbum) {
  struct Case {
    const char* title;  // SQL literals
    const char* artist;
    const char* album;
    const char* display_name;
  };
  const Case cases[] = {
      {"'Title'", "'Artist'", "NULL", "Title, Artist, Music"},
      {"'Title'", "'Artist'", "'Music'", "Title, Artist, Music"},
      {"'Title'", "'Artist'", "''", "Title, Artist, "},
      {"'Hello, World'", "'Simon, Garfunkel'", "'Hits'", "Hello, World, Simon, Garfunkel, Hits"},
      {"''", "''", "NULL", ", , Music"},
      {"' Été '", "'Zoë'", "'NULL'", " Été , Zoë, NULL"},
  };
  std::vector<std::string> rows;
  for (const Case& c : cases) {
    rows.push_back(std::string("('name', 'v', '', '', ") + c.artist + ", " + c.album + ", " +
                   c.title + ")");
  }
  test::write_file(kCatalogue, catalogue_with(rows));
  std::string printed;
  const std::vector<CatalogueEntry> entries = walk(printed).value_or(std::vector<CatalogueEntry>{});
  ASSERT_EQ(entries.size(), std::size(cases));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    EXPECT_EQ(full_name(entries[i]), cases[i].display_name);
  }
}

TEST_F(Catalogue, ColumnsAreTakenByPositionWhateverTheirNames) {
  // The names are those of other positions, and the unread columns hold every kind of value.
  test::write_file(
      kCatalogue,
      test::database_bytes({"CREATE TABLE music (filemusictitle, fileartistname, listmusicname, "
                            "listvideoid, filealbumname, x, y, extra1, extra2)",
                            "INSERT INTO music VALUES ('Name', 'vid', x'00ff', NULL, 'Artist', "
                            "'Album', 'Title', 3.5, 'more')",
                            "INSERT INTO music VALUES ('Name2', 'vid2', 'Title', 'Artist', 'A2', "
                            "NULL, 'T2', x'', NULL)"}));
  std::string printed;
  EXPECT_EQ(describe(walk(printed)),
            (std::vector<std::string>{"Name | 'vid' | Artist | Album | Title",
                                      "Name2 | 'vid2' | A2 | <NULL> | T2"}));
  EXPECT_EQ(printed, "");
}

TEST_F(Catalogue, EveryShapeOfTheTableLoadsWhole) {
  const std::string row = "VALUES ('A', 'v', '', '', 'Ar', 'Al', 'T')";
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    std::size_t entries;
  };
  const Case cases[] = {
      {"rowids far above the row count",
       {test::kMusicTable,
        "INSERT INTO music (rowid, listmusicname, fileartistname, filemusictitle) "
        "VALUES (9223372036854775807, 'A', 'Ar', 'T')"},
       1},
      {"rows deleted",
       {test::kMusicTable, "INSERT INTO music " + row, "INSERT INTO music " + row,
        "INSERT INTO music " + row, "DELETE FROM music WHERE rowid = 2"},
       2},
      {"without rowid",
       {"CREATE TABLE music (a PRIMARY KEY, b, c, d, e, f, g) WITHOUT ROWID",
        "INSERT INTO music " + row},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(kCatalogue, test::database_bytes(c.statements));
    std::string printed;
    EXPECT_EQ(count_of(walk(printed)), c.entries);
    EXPECT_EQ(printed, "");
  }
}

TEST_F(Catalogue, RowsComeInQueryOrderWithDuplicatesKept) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<std::string> listed;
  };
  const std::string a = "('A', 'v', '', '', 'Ar', 'Al', 'T')";
  const std::string b = "('B', 'v', '', '', 'Ar', 'Al', 'T')";
  const Case cases[] = {
      {"duplicates", {a, b, a, a}, {"A", "B", "A", "A"}},
      {"empty table", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(kCatalogue, catalogue_with(c.rows));
    std::string printed;
    const std::optional<std::vector<CatalogueEntry>> entries = walk(printed);
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> listed;
    for (const CatalogueEntry& entry : *entries) listed.push_back(entry.listmusicname);
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(printed, "");
  }
}

TEST_F(Catalogue, EntriesThatCannotMatchOrBeCountedAreLeftOut) {
  // Columns without declared types keep every value's own type.
  const std::vector<std::string> rows = {
      "('kept', 'text id', '', '', 'Ar', 'Al', 'T')",
      "('null id', NULL, '', '', 'Ar', NULL, 'T')",
      "('integer id', 12, '', '', 'Ar', 'Al', 'T')",
      "('real id', 1.5, '', '', 'Ar', 'Al', 'T')",
      "('blob id', x'01', '', '', 'Ar', 'Al', 'T')",
      "(42, 'v', '', '', 'Ar', 'Al', 'T')",
      "(NULL, 'v', '', '', 'Ar', 'Al', 'T')",
      "(x'41', 'v', '', '', 'Ar', 'Al', 'T')",
      "('null artist', 'v', '', '', NULL, 'Al', 'T')",
      "('number artist', 'v', '', '', 7, 'Al', 'T')",
      "('null title', 'v', '', '', 'Ar', 'Al', NULL)",
      "('blob title', 'v', '', '', 'Ar', 'Al', x'54')",
      "('number album', 'v', '', '', 'Ar', 3, 'T')",
      "('blob album', 'v', '', '', 'Ar', x'41', 'T')",
  };
  std::vector<std::string> statements = {"CREATE TABLE music (a, b, c, d, e, f, g)"};
  for (const std::string& row : rows) statements.push_back("INSERT INTO music VALUES " + row);
  test::write_file(kCatalogue, test::database_bytes(statements));
  std::string printed;
  EXPECT_EQ(describe(walk(printed)),
            (std::vector<std::string>{
                "kept | 'text id' | Ar | Al | T", "null id | NULL | Ar | <NULL> | T",
                "integer id | integer 12 | Ar | Al | T", "real id | real 1.500000 | Ar | Al | T"}));
  EXPECT_EQ(printed, "");
}

TEST_F(Catalogue, UnloadableFileGivesNoneAndOneLineUntilReplaced) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"an empty file", ""},
      {"not a database", "<html><body>Service Unavailable</body></html>\n"},
      {"no table music", test::database_bytes({"CREATE TABLE songs (a, b, c, d, e, f, g)"})},
      {"six columns", test::database_bytes({"CREATE TABLE music (a, b, c, d, e, f)",
                                            "INSERT INTO music VALUES (1, 2, 3, 4, 5, 6)"})},
      {"six columns, no rows", test::database_bytes({"CREATE TABLE music (a, b, c, d, e, f)"})},
      // Other apps can write the file, and a view can hold any query.
      {"a view",
       test::database_bytes({"CREATE TABLE songs (a, b, c, d, e, f, g)",
                             "INSERT INTO songs VALUES ('A', 'v', '', '', 'Ar', 'Al', 'T')",
                             "CREATE VIEW music AS SELECT * FROM songs"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(kCatalogue, c.content);
    memory = {};  // each as the first of its run
    std::string printed;
    EXPECT_FALSE(walk(printed).has_value());
    EXPECT_EQ(printed.rfind("Could not load the catalogue: ", 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  }
  test::write_file(kCatalogue, one_song);
  std::string printed;
  EXPECT_EQ(count_of(walk(printed)), 1u) << "the replaced file is read at the next walk";
  EXPECT_TRUE(server.requests().empty());
}

// Other apps can write the file: whatever it holds, the walk ends soon with its one line and
// little memory, and the next good file loads.
TEST_F(Catalogue, HostileFilesAreRefusedAndTheNextGoodOneLoads) {
  const std::string endless = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) ";
  const auto counting_to = [](const std::string& last) {
    return "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < " + last +
           ") ";
  };
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    const char* reason;
  };
  const Case cases[] = {
      {"an endless recursive view",
       {"CREATE VIEW music AS " + endless + "SELECT n, n, n, n, n, n, n FROM r"},
       "no such table: main.r"},
      {"a one-row view of a huge value",
       {"CREATE VIEW music AS SELECT 'a', 'v', 3, 4, 'Ar', 'Al', printf('%.*c', 400000000, 'x')"},
       "access to view \"music\" prohibited"},
      {"a view of 100 million rows",
       {"CREATE VIEW music AS " + counting_to("100000000") +
        "SELECT 'a', 'v', 3, 4, 'Ar', 'Al', 'T' FROM r"},
       "no such table: main.r"},
      {"a generated column of a huge text",
       {test::kMusicTable,
        "INSERT INTO music VALUES ('Song', 'v1', 'f', 'mp3', 'Artist', 'Album', 'Title')",
        "ALTER TABLE music ADD COLUMN huge AS (printf('%.*c', 400000000, 'x'))"},
       "table music has a generated column"},
      {"a virtual table",
       {"CREATE VIRTUAL TABLE music USING fts5(a, b, c, d, e, f, g)",
        "INSERT INTO music VALUES ('Song', 'v1', 'f', 'mp3', 'Artist', 'Album', 'Title')"},
       "table music is a virtual table"},
      {"songs past the memory bound",
       {test::kMusicTable, counting_to("70") +
                               "INSERT INTO music SELECT n, 'v', '', '', 'Ar', NULL, "
                               "printf('%.*c', 999000, 'x') FROM r"},
       "its songs take more than 64 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(kCatalogue, test::database_bytes(c.statements));
    std::string printed;
    EXPECT_FALSE(walk(printed).has_value());
    EXPECT_EQ(printed, std::string("Could not load the catalogue: ") + c.reason + "\n");
    test::write_file(kCatalogue, one_song);
    EXPECT_EQ(count_of(walk(printed)), 1u);
  }
}

TEST_F(Catalogue, OneLinePerRunOfFailuresAndItsReasonOnEveryLoad) {
  const std::string not_a_database = "<html>Service Unavailable</html>";
  const std::string no_table = test::database_bytes({"CREATE TABLE songs (a, b, c, d, e, f, g)"});
  struct Step {
    const std::string& content;
    const char* printed;
  };
  const Step steps[] = {
      {not_a_database, "Could not load the catalogue: file is not a database\n"},
      {not_a_database, ""},
      {no_table, "Could not load the catalogue: no such table: music\n"},
      {no_table, ""},
      {one_song, ""},
      {no_table, "Could not load the catalogue: no such table: music\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.printed);
    test::write_file(kCatalogue, step.content);
    std::string printed;
    const bool loaded = walk(printed).has_value();
    const std::string explained = console.explained();
    EXPECT_EQ(printed, step.printed);
    EXPECT_EQ(explained.rfind("marlune: cannot load the catalogue /sdcard/marlune/music.db: ", 0),
              loaded ? std::string::npos : 0u)
        << explained;
  }
}

// Regression: a schema name holding line feeds printed a forged play line of its own.
TEST_F(Catalogue, SchemaNameWithLineFeedsStaysOnItsLine) {
  test::write_file(kCatalogue,
                   test::database_bytes({"PRAGMA writable_schema = ON",
                                         "INSERT INTO sqlite_master VALUES ('table', "
                                         "'x' || char(10) || 'Marlune: Song has been played.' || "
                                         "char(10), 'x', 0, 'CREATE TABLE x (a)')"}));
  std::string printed;
  EXPECT_FALSE(walk(printed).has_value());
  const std::string explained = console.explained();
  EXPECT_EQ(printed,
            "Could not load the catalogue: malformed database schema (x\\nMarlune: Song has been "
            "played.\\n)\n");
  EXPECT_EQ(std::count(explained.begin(), explained.end(), '\n'), 1) << explained;
}

// Copies of a catalogue and its journal taken in the middle of another connection's write: the
// copy stands as a killed writer leaves it, its changed page written and its journal hot.
TEST_F(Catalogue, HotJournalIsRolledBackAndTheCatalogueRead) {
  const std::string source = "/tmp/catalogue-writer.db";
  std::filesystem::remove(source);
  test::write_file(source, one_song);
  OpenedDatabase writer = open_database(source, SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(execute(writer.connection.get(), "BEGIN"));
  ASSERT_FALSE(execute(writer.connection.get(), "UPDATE music SET filemusictitle = 'Half'"));
  ASSERT_EQ(sqlite3_db_cacheflush(writer.connection.get()), SQLITE_OK);
  test::write_file(kCatalogue, test::read_file(source));
  test::write_file(std::string(kCatalogue) + "-journal", test::read_file(source + "-journal"));
  writer.connection.reset();

  std::string printed;
  EXPECT_EQ(describe(walk(printed)),
            std::vector<std::string>{"Song | 'v1' | Artist | Album | Title"});
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(test::exists(std::string(kCatalogue) + "-journal"));
}

// SQLite falls back to reading a catalogue it may not write; root may write anything.
TEST_F(Catalogue, FileThatRefusesWritingIsStillRead) {
  test::write_file(kCatalogue, one_song);
  ::chmod(kCatalogue, 0444);
  ::chmod(kDirectory, 0555);
  std::string printed;
  EXPECT_EQ(count_of(walk(printed)), 1u);
  EXPECT_EQ(printed, "");
  ::chmod(kDirectory, 0755);
}

TEST_F(Catalogue, NamedPipeIsALoadFailureThatDoesNotBlock) {
  ASSERT_EQ(::mkfifo(kCatalogue, 0666), 0);
  std::string printed;
  EXPECT_FALSE(walk(printed).has_value());
  EXPECT_EQ(printed, "Could not load the catalogue: not a regular file but a named pipe\n");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace marlune
