// The built-in charsets against the build machine's iconv, run the way the answer decoder ran it
// before the tables existed: every supported name, over random inputs (fixed seed) and edge
// inputs, must give the very same text. Native builds only: it needs the host's iconv.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "status/charsets.hpp"

namespace marlune {
namespace {

using namespace std::string_literals;

struct IconvCloser {
  void operator()(void* descriptor) const { ::iconv_close(static_cast<iconv_t>(descriptor)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle open_decoder(std::string_view charset) {
  const iconv_t descriptor = ::iconv_open("UTF-8", std::string(charset).c_str());
  // (iconv_t)-1 is iconv_open's documented failure value.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (descriptor == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return IconvHandle(descriptor);
}

// The decoding the tables stand for: each byte iconv cannot convert, and a sequence cut short
// at the end, becomes one U+FFFD; what iconv writes is then read as UTF-8 with replacement.
std::string decode_with_iconv(iconv_t descriptor, std::string_view body) {
  std::string text;
  char buffer[4096];
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  for (;;) {
    char* out = buffer;
    std::size_t out_left = sizeof buffer;
    const bool finishing = in_left == 0;
    const std::size_t result = finishing ? ::iconv(descriptor, nullptr, nullptr, &out, &out_left)
                                         : ::iconv(descriptor, &in, &in_left, &out, &out_left);
    const int error = errno;
    text.append(buffer, static_cast<std::size_t>(out - buffer));
    if (result != static_cast<std::size_t>(-1)) {
      if (finishing) return replace_invalid_utf8(text);
      continue;
    }
    if (error == E2BIG) continue;
    append_utf8(text, kReplacementCharacter);
    if (error == EILSEQ) {
      ++in;
      --in_left;
    } else {
      in_left = 0;
    }
  }
}

std::string bytes_of(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// Every byte alone, after an ASCII letter (a lead byte cut short) and before one; marks of both
// orders and sizes; surrogates, lone and paired; values above U+10FFFF and above 0x7FFFFFFF;
// every pair of bytes side by side.
std::vector<std::string> edge_inputs() {
  std::vector<std::string> inputs = {""};
  for (int byte = 0; byte < 256; ++byte) {
    inputs.push_back(bytes_of({byte}));
    inputs.push_back(bytes_of({'a', byte}));
    inputs.push_back(bytes_of({byte, 'a'}));
  }
  const std::string edges[] = {
      // marks of both orders and sizes, alone, before a character and after one
      "\xFF\xFE"s, "\xFE\xFF"s, "\xFF\xFE\0\0"s, "\0\0\xFE\xFF"s, "\xFF\xFEo\0k\0"s,
      "\xFE\xFF\0o\0k"s, "\xFF\xFE\0\0o\0\0\0"s, "\0\0\xFE\xFF\0\0\0o"s, "o\0\0\0\xFF\xFE\0\0"s,
      "\xFF\xFE\xFE\xFF"s,
      // surrogates in both orders: lone, paired, a high one before another character or cut short
      "\0\xD8"s, "\xD8\0"s, "\0\xDC"s, "\xDC\0"s, "\0\xD8\0\xDC"s, "\xD8\0\xDC\0"s,
      "\xFF\xDB\xFF\xDF"s, "\xDB\xFF\xDF\xFF"s, "\0\xD8o\0"s, "\xD8\0\0o"s, "\0\xD8\0"s,
      "\0\0\xD8\0"s, "\0\xD8\0\0"s,
      // U+10FFFF and beyond, to past 0x7FFFFFFF; units of four cut short
      "\xFF\xFF\x10\0"s, "\0\x10\xFF\xFF"s, "\0\0\x11\0"s, "\0\x11\0\0"s, "\xFF\xFF\xFF\x7F"s,
      "\x7F\xFF\xFF\xFF"s, "\0\0\0\x80"s, "\x80\0\0\0"s, "\0\0\0"s, "o\0\0"s};
  inputs.insert(inputs.end(), std::begin(edges), std::end(edges));
  std::string every_pair;  // the Lyndon words of length 1 and 2 in order: a de Bruijn sequence
  for (int first = 0; first < 256; ++first) {
    every_pair += bytes_of({first});
    for (int second = first + 1; second < 256; ++second) every_pair += bytes_of({first, second});
  }
  inputs.push_back(every_pair + '\0');
  return inputs;
}

// Random bytes, half of them drawn from those that mean the most to some charset: NUL, the
// surrogate and mark bytes, lead bytes of the multi-byte charsets.
std::vector<std::string> random_inputs() {
  constexpr unsigned char kTelling[] = {0x00, 0x10, 0x11, 0x7F, 0x80, 0x8E, 0x8F, 0xA1,
                                        0xD8, 0xDB, 0xDC, 0xDF, 0xE0, 0xFE, 0xFF, 'a'};
  std::mt19937 generator(20261220);
  std::vector<std::string> inputs;
  for (int length = 0; length < 300; ++length) {
    std::string bytes;
    for (int i = 0; i < length % 48; ++i) {
      const unsigned value = generator();
      bytes.push_back(static_cast<char>(value % 2 == 0 ? kTelling[(value >> 1) % sizeof kTelling]
                                                       : (value >> 8) & 0xFF));
    }
    inputs.push_back(bytes);
  }
  return inputs;
}

// glibc's UHC (CP949) reports A2 E8 as invalid after consuming it and writes uninitialised
// memory as its output; the tables take it as undecodable, so the comparison leaves it out.
std::string without_iconv_faults(std::string bytes) {
  constexpr std::string_view kFault = "\xA2\xE8";
  std::size_t at = 0;
  while ((at = bytes.find(kFault)) != std::string::npos) bytes.erase(at, kFault.size());
  return bytes;
}

TEST(CharsetDifferential, EverySupportedNameDecodesAsTheBuildMachinesIconv) {
  std::vector<std::string> inputs;
  for (std::string& input : edge_inputs()) inputs.push_back(without_iconv_faults(input));
  for (std::string& input : random_inputs()) inputs.push_back(without_iconv_faults(input));
  const std::vector<std::string_view> names = charset_names();
  ASSERT_GT(names.size(), 1000U);
  for (const std::string_view name : names) {
    SCOPED_TRACE(std::string(name));
    const IconvHandle probe = open_decoder(name);
    ASSERT_NE(probe, nullptr) << "iconv does not know the name";
    std::size_t mismatches = 0;
    for (const std::string& input : inputs) {
      // A fresh descriptor per answer, as the decoder opened one, so each starts unmarked.
      const IconvHandle decoder = open_decoder(name);
      const std::string expected = decode_with_iconv(static_cast<iconv_t>(decoder.get()), input);
      const std::optional<std::string> text = decode_charset(name, input);
      ASSERT_TRUE(text.has_value());
      if (*text != expected && ++mismatches <= 3) {
        ADD_FAILURE() << ::testing::PrintToString(input) << " gives "
                      << ::testing::PrintToString(*text) << ", iconv "
                      << ::testing::PrintToString(expected);
      }
    }
    EXPECT_EQ(mismatches, 0U);
  }
}

}  // namespace
}  // namespace marlune
