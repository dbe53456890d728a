// The dump parser against a plain reference: cut the dump into lines at every line feed, ask
// whether any line holds "PLAYING", take the first line holding "description=", and cut its
// text after that marker up to the next one. Any byte string is a dump here.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "probe/now_playing.hpp"

namespace {

constexpr std::string_view kPlaying = "PLAYING";
constexpr std::string_view kDescription = "description=";

std::vector<std::string_view> lines_of(std::string_view dump) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = dump.find('\n');
    lines.push_back(dump.substr(0, end));
    if (end == std::string_view::npos) return lines;
    dump.remove_prefix(end + 1);
  }
}

std::optional<std::string> reference_description(std::string_view dump) {
  const std::vector<std::string_view> lines = lines_of(dump);
  const auto holds = [](std::string_view marker) {
    return [marker](std::string_view line) { return line.find(marker) != std::string_view::npos; };
  };
  if (std::none_of(lines.begin(), lines.end(), holds(kPlaying))) return std::nullopt;
  const auto line = std::find_if(lines.begin(), lines.end(), holds(kDescription));
  if (line == lines.end()) return std::nullopt;
  const std::string_view rest = line->substr(line->find(kDescription) + kDescription.size());
  return std::string(rest.substr(0, rest.find(kDescription)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view dump(reinterpret_cast<const char*>(data), size);
  marlune::fuzz::check(marlune::parse_now_playing(dump) == reference_description(dump),
                       "the description differs from the line-by-line reference");
  return 0;
}
