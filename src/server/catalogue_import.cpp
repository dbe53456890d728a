#include "server/catalogue_import.hpp"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>

#include "base/utf8.hpp"
#include "storage/catalogue_entry.hpp"

namespace marlune::server {

namespace {

enum Field { kTitle, kArtist, kAlbum, kName, kVideoId, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"title", "artist", "album",
                                                                   "name", "videoid"};
constexpr std::string_view kWhiteSpace = " \t\r\n";

std::optional<Field> field_named(std::string_view name) {
  const auto* found = std::find(kFieldNames.begin(), kFieldNames.end(), name);
  if (found == kFieldNames.end()) return std::nullopt;
  return static_cast<Field>(found - kFieldNames.begin());
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

ParsedCatalogue failed(std::string reason) { return {{}, std::move(reason)}; }

// An empty album is none, as the owner's files give it.
std::optional<std::string> album_of(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// --- CSV ---

struct CsvRecord {
  std::size_t line = 0;  // where it starts, from 1
  std::vector<std::string> fields;
};

// Records of RFC 4180 CSV: fields split by commas, records by LF or CRLF, a field in double
// quotes holding commas, line ends and "" for a quote. Blank lines are skipped.
std::optional<std::vector<CsvRecord>> csv_records(std::string_view text, std::string& failure) {
  std::vector<CsvRecord> records;
  CsvRecord record{1, {}};
  std::string field;
  bool quoted = false;
  bool field_started = false;
  std::size_t line = 1;
  const auto end_field = [&] {
    record.fields.push_back(std::move(field));
    field.clear();
    field_started = false;
  };
  const auto end_record = [&] {
    if (field_started || !record.fields.empty() || !field.empty()) {
      end_field();
      records.push_back(std::move(record));
    }
    record = CsvRecord{line, {}};
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        if (c == '\n') ++line;
        field.push_back(c);
      }
    } else if (c == '"' && field.empty()) {
      quoted = true;
      field_started = true;
    } else if (c == ',') {
      end_field();
      field_started = true;
    } else if (c == '\n') {
      if (!field.empty() && field.back() == '\r') field.pop_back();
      ++line;
      end_record();
    } else {
      field.push_back(c);
    }
  }
  if (quoted) {
    failure = "line " + std::to_string(record.line) + ": a quoted field is not closed";
    return std::nullopt;
  }
  if (!field.empty() && field.back() == '\r') field.pop_back();
  end_record();
  return records;
}

ParsedCatalogue parse_csv(std::string_view text) {
  std::string failure;
  std::optional<std::vector<CsvRecord>> records = csv_records(text, failure);
  if (!records) return failed(failure);
  if (records->empty()) return failed("no header line");
  std::array<std::optional<std::size_t>, kFieldCount> column_of{};
  const CsvRecord& header = records->front();
  for (std::size_t column = 0; column < header.fields.size(); ++column) {
    const std::string_view name = trimmed(header.fields[column]);
    const std::optional<Field> field = field_named(name);
    if (!field) return failed("header: unknown column \"" + std::string(name) + "\"");
    if (column_of[*field]) return failed("header: column \"" + std::string(name) + "\" twice");
    column_of[*field] = column;
  }
  for (const Field field : {kTitle, kArtist, kName, kVideoId}) {
    if (!column_of[field]) {
      return failed("header: no column \"" + std::string(kFieldNames[field]) + "\"");
    }
  }
  ParsedCatalogue parsed;
  for (auto record = records->begin() + 1; record != records->end(); ++record) {
    if (record->fields.size() != header.fields.size()) {
      return failed("line " + std::to_string(record->line) + ": " +
                    std::to_string(record->fields.size()) + " fields where the header has " +
                    std::to_string(header.fields.size()));
    }
    const auto value = [&](Field field) {
      return column_of[field] ? record->fields[*column_of[field]] : std::string();
    };
    parsed.songs.push_back(
        {value(kTitle), value(kArtist), album_of(value(kAlbum)), value(kName), value(kVideoId)});
  }
  return parsed;
}

// --- JSON ---

std::optional<std::string> json_text(const boost::json::value& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string(value.as_string().data(), value.as_string().size());
}

ParsedCatalogue parse_json(std::string_view text) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(text, error);
  if (error) return failed("not JSON: " + error.message());
  if (!value.is_array()) return failed("not a JSON array of songs");
  ParsedCatalogue parsed;
  std::size_t index = 0;
  for (const boost::json::value& item : value.as_array()) {
    const std::string where = "song " + std::to_string(++index) + ": ";
    if (!item.is_object()) return failed(where + "not an object");
    std::array<std::optional<std::string>, kFieldCount> fields{};
    for (const auto& member : item.as_object()) {
      const std::string_view name(member.key().data(), member.key().size());
      const std::optional<Field> field = field_named(name);
      if (!field) return failed(where + "unknown member \"" + std::string(name) + "\"");
      if (*field == kAlbum && member.value().is_null()) continue;
      fields[*field] = json_text(member.value());
      if (!fields[*field]) return failed(where + "\"" + std::string(name) + "\" is not a string");
    }
    for (const Field field : {kTitle, kArtist, kName, kVideoId}) {
      if (!fields[field]) return failed(where + "no \"" + std::string(kFieldNames[field]) + "\"");
    }
    parsed.songs.push_back({*fields[kTitle], *fields[kArtist],
                            album_of(fields[kAlbum].value_or("")), *fields[kName],
                            *fields[kVideoId]});
  }
  return parsed;
}

// Every text UTF-8, every song named.
std::string first_bad_song(const std::vector<CatalogueSong>& songs) {
  for (std::size_t i = 0; i < songs.size(); ++i) {
    const CatalogueSong& song = songs[i];
    const std::string where = "song " + std::to_string(i + 1) + ": ";
    for (const std::string* text : {&song.title, &song.artist, &song.name, &song.videoid}) {
      if (!is_valid_utf8(*text)) return where + "a text that is not UTF-8";
    }
    if (song.album && !is_valid_utf8(*song.album)) return where + "an album that is not UTF-8";
    if (song.name.empty()) return where + "no name";
  }
  return {};
}

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos && trimmed(text) == text) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

}  // namespace

ParsedCatalogue parse_catalogue(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(3);
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  ParsedCatalogue parsed =
      first != std::string_view::npos && text[first] == '[' ? parse_json(text) : parse_csv(text);
  if (!parsed.failure.empty()) return parsed;
  std::string bad = first_bad_song(parsed.songs);
  if (!bad.empty()) return failed(std::move(bad));
  return parsed;
}

std::string catalogue_csv(const std::vector<CatalogueSong>& songs) {
  std::string csv = "title,artist,album,name,videoid\r\n";
  for (const CatalogueSong& song : songs) {
    csv += csv_field(song.title) + "," + csv_field(song.artist) + "," +
           csv_field(song.album.value_or("")) + "," + csv_field(song.name) + "," +
           csv_field(song.videoid) + "\r\n";
  }
  return csv;
}

std::string catalogue_json(const std::vector<CatalogueSong>& songs) {
  std::string json = "[";
  for (const CatalogueSong& song : songs) {
    boost::json::object object;
    object["title"] = song.title;
    object["artist"] = song.artist;
    object["album"] = song.album ? boost::json::value(*song.album) : boost::json::value(nullptr);
    object["name"] = song.name;
    object["videoid"] = song.videoid;
    json += (json.size() > 1 ? ",\n  " : "\n  ") + boost::json::serialize(object);
  }
  return json + (songs.empty() ? "]\n" : "\n]\n");
}

std::string display_name(const CatalogueSong& song) {
  return full_name({song.name, song.videoid, song.artist, song.album, song.title});
}

std::vector<SharedDisplayName> shared_display_names(const std::vector<CatalogueSong>& songs) {
  std::vector<SharedDisplayName> groups;
  std::map<std::string, std::size_t> group_of;
  for (const CatalogueSong& song : songs) {
    const std::string name = display_name(song);
    const auto [found, added] = group_of.try_emplace(name, groups.size());
    if (added) groups.push_back({name, {}});
    groups[found->second].names.push_back(song.name);
  }
  std::erase_if(groups, [](const SharedDisplayName& group) { return group.names.size() < 2; });
  return groups;
}

}  // namespace marlune::server
