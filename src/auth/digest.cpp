/*
 * Makes, parses and compares the SHA-256 digests by which tokens are stored and looked up.
 */
#include "auth/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace varrow::auth {

Digest sha256(std::string_view text) {
  Digest out;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

std::optional<Digest> digest_from_hex(std::string_view hex) {
  // The length check keeps hex[2 * i + 1] in range: the last index is 63.
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Uppercase digits end here too, so a digest has one accepted spelling.
    return -1;
  };
  Digest out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "a3" becomes 10 << 4 | 3 = 163.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

bool same_digest(const Digest& a, const Digest& b) noexcept { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace varrow::auth
