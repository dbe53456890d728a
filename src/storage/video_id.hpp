// A song's video identifier as the catalogue keeps it: its SQL value as read from music.db,
// normally a text, possibly NULL or a number. The status report writes it as it is kept, so the
// JSON writer's values take this same form (status/json_writer.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace marlune {

// monostate is SQL NULL (JSON null); then an integer, a real and a text.
using VideoId = std::variant<std::monostate, std::int64_t, double, std::string>;

}  // namespace marlune
