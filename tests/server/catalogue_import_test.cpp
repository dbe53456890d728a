// The owner's catalogue files: CSV and JSON read into songs, what is refused and where, the
// exports read back unchanged, and the display names several songs share.
#include "server/catalogue_import.hpp"

#include <gtest/gtest.h>

namespace marlune::server {
namespace {

std::string describe(const std::vector<CatalogueSong>& songs) {
  std::string text;
  for (const CatalogueSong& s : songs) {
    text += "[" + s.title + "|" + s.artist + "|" + (s.album ? *s.album : "(none)") + "|" + s.name +
            "|" + s.videoid + "]";
  }
  return text;
}

TEST(CatalogueImport, ReadsCsvAndJson) {
  const struct {
    std::string text;
    std::string songs;
  } cases[] = {
      {"title,artist,album,name,videoid\nT,A,B,n,v\n", "[T|A|B|n|v]"},
      {"title,artist,album,name,videoid\r\nT,A,,n,v\r\n", "[T|A|(none)|n|v]"},  // empty album
      {"\xEF\xBB\xBF"
       "videoid, name ,title,artist\nv,n,T,A",
       "[T|A|(none)|n|v]"},  // no album
      {"title,artist,album,name,videoid\n\"T, \"\"q\"\"\",\"A\nB\",\" \",n,v\n\n",
       "[T, \"q\"|A\nB| |n|v]"},
      {"title,artist,album,name,videoid\n", ""},
      {R"([{"title": "T", "artist": "A", "album": null, "name": "n", "videoid": "v"},
          {"videoid": "w", "name": "m", "title": "U", "artist": "B", "album": "C"},
          {"title": "X", "artist": "Y", "album": "", "name": "z", "videoid": "1"}])",
       "[T|A|(none)|n|v][U|B|C|m|w][X|Y|(none)|z|1]"},
      {" [] ", ""},
  };
  for (const auto& c : cases) {
    const ParsedCatalogue parsed = parse_catalogue(c.text);
    EXPECT_EQ(parsed.failure, "") << c.text;
    EXPECT_EQ(describe(parsed.songs), c.songs) << c.text;
  }
}

TEST(CatalogueImport, RefusesFilesThatAreNoCatalogue) {
  const struct {
    std::string text;
    std::string failure;
  } cases[] = {
      {"", "no header line"},
      {"title,artist,album,name\nT,A,B,n\n", "header: no column \"videoid\""},
      {"title,artist,albun,name,videoid\n", "header: unknown column \"albun\""},
      {"title,title,artist,name,videoid\n", "header: column \"title\" twice"},
      {"title,artist,album,name,videoid\nT,A,B,n,v\nT,A,B,n\n",
       "line 3: 4 fields where the header has 5"},
      {"title,artist,album,name,videoid\nT,A,\"B,n,v\n", "line 2: a quoted field is not closed"},
      {"title,artist,album,name,videoid\nT,A,B,,v\n", "song 1: no name"},
      {"title,artist,album,name,videoid\nT\xFF,A,B,n,v\n", "song 1: a text that is not UTF-8"},
      {"[1]", "song 1: not an object"},
      {R"([{"title": "T", "artist": "A", "name": "n"}])", "song 1: no \"videoid\""},
      {R"([{"title": "T", "artist": "A", "name": "n", "videoid": 7}])",
       "song 1: \"videoid\" is not a string"},
      {R"([{"title": "T", "artist": "A", "name": "n", "videoid": "v", "year": "1905"}])",
       "song 1: unknown member \"year\""},
      {"[{\"title\": ", "not JSON: "},
  };
  for (const auto& c : cases) {
    const ParsedCatalogue parsed = parse_catalogue(c.text);
    EXPECT_EQ(parsed.failure.substr(0, c.failure.size()), c.failure) << c.text;
    EXPECT_TRUE(parsed.songs.empty()) << c.text;
  }
}

TEST(CatalogueImport, ExportsReadBackUnchanged) {
  const std::vector<CatalogueSong> songs = {
      {"Clair de Lune", "Debussy", "Suite, bergamasque", "clair", "v1"},
      {"Say \"hi\"", " Spaced ", std::nullopt, "line\nbreak", "v2"},
      {"Gymnop\xC3\xA9"
       "die",
       "Satie", "Music", "gymno", ""}};
  for (const std::string& text : {catalogue_csv(songs), catalogue_json(songs)}) {
    const ParsedCatalogue parsed = parse_catalogue(text);
    EXPECT_EQ(parsed.failure, "") << text;
    EXPECT_EQ(describe(parsed.songs), describe(songs)) << text;
  }
}

TEST(CatalogueImport, NamesTheDisplayNamesSeveralSongsShare) {
  const std::vector<CatalogueSong> songs = {
      {"T", "A", std::nullopt, "first", "v1"},  // "T, A, Music"
      {"T", "A", "B", "other", "v2"},
      {"T", "A", "Music", "second", "v3"},     // the same display name as a song of no album
      {"T, A", "B", std::nullopt, "x", "v4"},  // "T, A, B, Music": different
      {"T", "A", "B", "third", "v5"}};
  const std::vector<SharedDisplayName> shared = shared_display_names(songs);
  ASSERT_EQ(shared.size(), 2U);
  EXPECT_EQ(shared[0].display_name, "T, A, Music");
  EXPECT_EQ(shared[0].names, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(shared[1].display_name, "T, A, B");
  EXPECT_EQ(shared[1].names, (std::vector<std::string>{"other", "third"}));
  EXPECT_TRUE(shared_display_names({songs[0], songs[1]}).empty());
}

}  // namespace
}  // namespace marlune::server
