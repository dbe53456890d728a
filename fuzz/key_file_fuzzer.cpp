// The key's line-end normalisation: no carriage return survives, every CR LF pair and every
// lone CR becomes exactly one line feed (so only the pairs shorten the text), and normalising
// again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "status/key_file.hpp"

namespace {

std::size_t count_pairs(std::string_view text) {
  std::size_t pairs = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string_view::npos;
       at = text.find("\r\n", at + 2)) {
    ++pairs;
  }
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using marlune::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string key = marlune::normalize_line_ends(text);
  check(key.find('\r') == std::string::npos, "a carriage return is left");
  check(key.size() == text.size() - count_pairs(text), "the length is not that of one LF per end");
  check(marlune::normalize_line_ends(key) == key, "normalising twice changes the key");
  return 0;
}
