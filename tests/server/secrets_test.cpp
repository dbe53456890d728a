// Keys and codes: the key's trimming, the forms of new keys and codes, their spread over the
// alphabet, and the hash the store keeps.
#include "server/secrets.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace marlune::server {
namespace {

TEST(Secrets, KeyTextIsTrimmedOfWhiteSpaceAtEitherEnd) {
  const struct {
    std::string_view text;
    std::string_view key;
  } cases[] = {
      {"abc", "abc"},
      {"abc\n", "abc"},
      {"abc\r\n", "abc"},
      {"  abc \t\n\n", "abc"},
      {"\xEF\xBB\xBF"
       "abc\n",
       "abc"},
      {"a b\nc", "a b\nc"},
      {"", ""},
      {" \n\t", ""},
      {"\n\xEF\xBB\xBF"
       "abc",
       "\xEF\xBB\xBF"
       "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed_key(c.text), c.key) << "for \"" << c.text << "\"";
}

TEST(Secrets, NewKeysAre32RandomBytesInBase64Url) {
  std::set<std::string> keys;
  for (int i = 0; i < 100; ++i) {
    const std::optional<std::string> key = new_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 43U) << *key;  // 256 bits in 6-bit characters, no padding
    EXPECT_EQ(key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                     "0123456789-_"),
              std::string::npos)
        << *key;
    keys.insert(*key);
  }
  EXPECT_EQ(keys.size(), 100U);
}

TEST(Secrets, CodesAre64CharactersSpreadEvenlyOverTheAlphabet) {
  constexpr int kCodes = 2000;
  std::set<std::string> codes;
  std::map<char, int> counts;
  for (int i = 0; i < kCodes; ++i) {
    const std::optional<std::string> code = new_code();
    ASSERT_TRUE(code);
    ASSERT_TRUE(looks_like_code(*code)) << *code;
    codes.insert(*code);
    for (const char c : *code) ++counts[c];
  }
  EXPECT_EQ(codes.size(), static_cast<std::size_t>(kCodes));
  // 128,000 characters: about 2065 each, give or take 45. A modulo bias would give the first
  // eight characters a quarter more (about 2580).
  ASSERT_EQ(counts.size(), kCodeAlphabet.size());
  for (const auto& [c, count] : counts) {
    EXPECT_GT(count, 1840) << c;
    EXPECT_LT(count, 2290) << c;
  }
}

TEST(Secrets, HashIsLowerCaseHexSha256) {
  EXPECT_EQ(hash_secret("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash_secret(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Secrets, OnlyCodesHaveTheFormOfACode) {
  const std::string good(64, 'a');
  EXPECT_TRUE(looks_like_code(good));
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(), std::string(63, 'a') + "-",
        std::string(63, 'a') + "\xC3", std::string(63, 'a') + " "}) {
    EXPECT_FALSE(looks_like_code(bad)) << bad;
  }
}

}  // namespace
}  // namespace marlune::server
