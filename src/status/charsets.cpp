#include "status/charsets.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "status/charset_tables.hpp"

namespace marlune {

namespace {

using charset_tables::CharsetName;
using charset_tables::Decoding;
using charset_tables::kBlockSize;
using charset_tables::kFirstLink;
using charset_tables::kUndecodable;
using charset_tables::UnitForm;

std::span<const CharsetName> all_names() {
  return {charset_tables::kNames, charset_tables::kNameCount};
}

bool is_ignored_in_names(char c) { return c == '-' || c == '_'; }

// Whether two names are equal once letter case, "-" and "_" are set aside, as the common
// spellings of a charset differ so. Every supported name is an HTTP token, so anything else
// (iconv's "//" suffixes among them) matches nothing.
bool same_charset_name(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    while (i < a.size() && is_ignored_in_names(a[i])) ++i;
    while (j < b.size() && is_ignored_in_names(b[j])) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (ascii_lower(a[i++]) != ascii_lower(b[j++])) return false;
  }
}

const CharsetName* find_charset(std::string_view name) {
  const auto names = all_names();
  const auto found = std::find_if(names.begin(), names.end(), [name](const CharsetName& known) {
    return same_charset_name(known.name, name);
  });
  return found == names.end() ? nullptr : &*found;
}

// One character at the start of the undecoded bytes: its code point (U+FFFD when it does not
// decode) and the number of bytes it takes.
struct Step {
  char32_t code_point;
  std::size_t length;
};

constexpr Step undecodable_byte() { return {kReplacementCharacter, 1}; }
// A character cut short at the end takes the rest.
constexpr Step cut_short(std::string_view bytes) { return {kReplacementCharacter, bytes.size()}; }

std::uint16_t table_entry(std::size_t row, unsigned char byte) {
  const std::uint16_t block = charset_tables::kRows[row][byte / kBlockSize];
  return charset_tables::kEntries[block * kBlockSize + byte % kBlockSize];
}

Step table_step(std::size_t first_row, std::string_view bytes) {
  std::size_t row = first_row;
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    const std::uint16_t entry = table_entry(row, static_cast<unsigned char>(bytes[length]));
    if (entry == kUndecodable) return undecodable_byte();
    if (entry < kFirstLink || entry > kUndecodable) return {entry, length + 1};
    row = entry - kFirstLink;
  }
  return cut_short(bytes);
}

std::string decode_table(std::size_t first_row, std::string_view bytes) {
  std::string text;
  while (!bytes.empty()) {
    const Step step = table_step(first_row, bytes);
    append_utf8(text, step.code_point);
    bytes.remove_prefix(step.length);
  }
  return text;
}

std::uint32_t read_unit(std::string_view bytes, std::size_t size, bool big_endian) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes[big_endian ? i : size - 1 - i]);
  }
  return value;
}

bool is_surrogate(std::uint32_t value) { return value >= 0xD800 && value < 0xE000; }
bool is_high_surrogate(std::uint32_t value) { return value >= 0xD800 && value < 0xDC00; }
bool is_low_surrogate(std::uint32_t value) { return value >= 0xDC00 && value < 0xE000; }

Step unit_step(const UnitForm& form, bool big_endian, std::string_view bytes) {
  const std::size_t size = form.bytes;
  if (bytes.size() < size) return cut_short(bytes);
  const std::uint32_t value = read_unit(bytes, size, big_endian);
  if (form.surrogate_pairs && is_high_surrogate(value)) {
    if (bytes.size() < 2 * size) return cut_short(bytes);
    const std::uint32_t low = read_unit(bytes.substr(size), size, big_endian);
    if (!is_low_surrogate(low)) return undecodable_byte();
    return {0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00), 2 * size};
  }
  if (is_surrogate(value) || value > form.largest) return undecodable_byte();
  return {value, size};
}

// UTF-8 as iconv writes it, with forms of up to six bytes for values above U+10FFFF (UCS-4
// has them); they are replaced afterwards like any ill-formed UTF-8.
void append_loose_utf8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
    return;
  }
  unsigned length = 2;
  while (length < 6 && value >= char32_t{1} << (5 * length + 1)) ++length;
  const unsigned lead_bits = (0xFF00U >> length) & 0xFFU;  // `length` ones, then a zero
  out.push_back(static_cast<char>(lead_bits | value >> (6 * (length - 1))));
  for (unsigned shift = length - 1; shift-- > 0;) {
    out.push_back(static_cast<char>(0x80U | ((value >> (6 * shift)) & 0x3FU)));
  }
}

std::string decode_units(const UnitForm& form, std::string_view bytes) {
  bool big_endian = form.big_endian;
  if (form.reads_byte_order_mark && bytes.size() >= form.bytes) {
    const bool big_mark = read_unit(bytes, form.bytes, true) == 0xFEFF;
    if (big_mark || read_unit(bytes, form.bytes, false) == 0xFEFF) {
      big_endian = big_mark;
      bytes.remove_prefix(form.bytes);
    }
  }
  std::string text;
  while (!bytes.empty()) {
    const Step step = unit_step(form, big_endian, bytes);
    append_loose_utf8(text, step.code_point);
    bytes.remove_prefix(step.length);
  }
  return replace_invalid_utf8(text);
}

}  // namespace

std::optional<std::string> decode_charset(std::string_view name, std::string_view bytes) {
  const CharsetName* charset = find_charset(name);
  if (charset == nullptr) return std::nullopt;
  if (charset->decoding == Decoding::kUnits) {
    return decode_units(charset_tables::kUnitForms[charset->index], bytes);
  }
  return decode_table(charset->index, bytes);
}

std::vector<std::string_view> charset_names() {
  std::vector<std::string_view> names;
  for (const CharsetName& charset : all_names()) names.push_back(charset.name);
  return names;
}

}  // namespace marlune
