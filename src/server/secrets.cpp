#include "server/secrets.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace marlune::server {

namespace {

constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool random_bytes(unsigned char* out, std::size_t count) {
  return RAND_bytes(out, static_cast<int>(count)) == 1;
}

std::string base64url(const unsigned char* bytes, std::size_t count) {
  std::string text;
  unsigned bits = 0;
  int pending = 0;
  for (std::size_t i = 0; i < count; ++i) {
    bits = (bits << 8) | bytes[i];
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      text.push_back(kBase64Url[(bits >> pending) & 0x3F]);
    }
  }
  if (pending > 0) text.push_back(kBase64Url[(bits << (6 - pending)) & 0x3F]);
  return text;
}

}  // namespace

std::optional<std::string> new_key() {
  std::array<unsigned char, kKeyBytes> bytes{};
  if (!random_bytes(bytes.data(), bytes.size())) return std::nullopt;
  return base64url(bytes.data(), bytes.size());
}

std::optional<std::string> new_code() {
  // A byte is kept only below the largest multiple of the alphabet's size (248 for 62), so every
  // character is equally likely: no modulo bias.
  constexpr unsigned kAlphabet = kCodeAlphabet.size();
  constexpr unsigned kKeptBelow = 256 / kAlphabet * kAlphabet;
  std::string code;
  code.reserve(kCodeLength);
  std::array<unsigned char, 2 * kCodeLength> bytes{};
  while (code.size() < kCodeLength) {
    if (!random_bytes(bytes.data(), bytes.size())) return std::nullopt;
    for (const unsigned char byte : bytes) {
      if (byte < kKeptBelow && code.size() < kCodeLength)
        code.push_back(kCodeAlphabet[byte % kAlphabet]);
    }
  }
  return code;
}

std::string_view trimmed_key(std::string_view key_text) {
  if (key_text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    key_text.remove_prefix(kByteOrderMark.size());
  }
  const std::size_t first = key_text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = key_text.find_last_not_of(kWhiteSpace);
  return key_text.substr(first, last - first + 1);
}

SecretHash hash_secret(std::string_view secret) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(secret.data(), secret.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  SecretHash hex;
  hex.reserve(std::size_t{2} * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

bool looks_like_code(std::string_view code) {
  return code.size() == kCodeLength && std::all_of(code.begin(), code.end(), [](char c) {
           return kCodeAlphabet.find(c) != std::string_view::npos;
         });
}

}  // namespace marlune::server
