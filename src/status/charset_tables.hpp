// The data of the built-in charsets, generated at build time from the build machine's iconv by
// cmake/charset_tables.py: byte tables for the single- and multi-byte charsets, the forms of the
// UTF-16 and UTF-32 families, and every supported name with the decoding it points at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace marlune::charset_tables {

// A byte table is a tree of rows, one row per byte of a character. A row has 256 entries, held
// as blocks of shared entries; the blocks are stored once for all tables.
inline constexpr std::size_t kBlockSize = 32;
inline constexpr std::size_t kBlocksPerRow = 256 / kBlockSize;
// An entry is the code point the byte completes, or, in the surrogate range that no charset maps
// to, a link to the row of the next byte (kFirstLink + row) or the mark of a byte that does not
// decode there.
inline constexpr std::uint16_t kFirstLink = 0xD800;
inline constexpr std::uint16_t kUndecodable = 0xDFFF;

// A charset of code units of 2 or 4 bytes (UTF-16, UTF-32, UCS-2, UCS-4 and their kin).
struct UnitForm {
  std::uint8_t bytes;
  bool big_endian;             // the order without a byte-order mark
  bool reads_byte_order_mark;  // a mark at the start sets the order and is dropped
  bool surrogate_pairs;        // UTF-16 pairs; otherwise every surrogate is undecodable
  std::uint32_t largest;       // larger values do not decode
};

enum class Decoding : std::uint8_t { kTable, kUnits };

// A supported name as iconv spells it; `index` is the table's first row or the unit form.
struct CharsetName {
  std::string_view name;
  Decoding decoding;
  std::uint16_t index;
};

extern const std::uint16_t kEntries[];
extern const std::uint16_t kRows[][kBlocksPerRow];
extern const UnitForm kUnitForms[];
extern const CharsetName kNames[];
extern const std::size_t kNameCount;

}  // namespace marlune::charset_tables
