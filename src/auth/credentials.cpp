/*
 * Reads a credential out of request headers and writes the WebSocket form of one. Both readers end
 * in the same token check, so a token is held to the same rules whether it came in Authorization
 * or, base64url-encoded, in a subprotocol list. Absence is kept apart from a bad value: no
 * credential gives None, an unusable one Malformed. The encoder mirrors the decoder's handling of
 * bits.
 */
#include "auth/credentials.hpp"

#include <array>
#include <cstdint>

namespace varrow::auth {
namespace {

constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Printable ASCII without spaces, as every token the operator can write in
// a header is; bytes beyond it never match, so they need not be hashed.
bool token_text(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  for (char c : token) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

Offered malformed() { return Offered{Offered::Kind::Malformed, {}}; }

Offered bearer(std::string token) {
  if (!token_text(token)) return malformed();
  return Offered{Offered::Kind::Bearer, std::move(token)};
}

// Unpadded base64url; nothing for anything else, or past the token bound.
bool decode_base64url(std::string_view text, std::string& out) {
  // A length of 4n + 1 leaves 6 bits over, too few for a byte. The bound is 4098 / 3 = 1366
  // characters, which is 1024 bytes and 4 spare bits.
  if (text.size() % 4 == 1 || text.size() > (kMaxTokenBytes * 4 + 2) / 3) return false;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    const auto at = kBase64Url.find(c);
    if (at == std::string_view::npos) return false;
    // "YQ" gives 24 and 16: bits is 1552 with 12 held, 1552 >> 4 is 97, "a", and the 4 bits left
    // are zero. "YR" would leave 1 and be refused. Bits shifted off the top were already written
    // out.
    bits = bits << 6 | static_cast<std::uint32_t>(at);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  // The bits left over must be zero, as every encoder writes them.
  return (bits & ((1u << held) - 1)) == 0;
}

}  // namespace

Offered from_authorization(std::span<const std::string_view> values) {
  if (values.empty()) return {};
  if (values.size() > 1) return malformed();
  const std::string_view value = trim(values.front());
  const auto space = value.find_first_of(" \t");
  // "Bearer " alone was trimmed to "Bearer", has no space left and is malformed.
  if (space == std::string_view::npos || !iequals(value.substr(0, space), "Bearer")) return malformed();
  return bearer(std::string(trim(value.substr(space))));
}

ProtocolOffer from_websocket_protocols(std::span<const std::string_view> values) {
  ProtocolOffer offer;
  for (std::string_view value : values) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      const std::string_view item = trim(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      if (item == kFeedProtocol) {
        offer.offers_feed_protocol = true;
      } else if (item.starts_with(kBearerProtocolPrefix)) {
        // A second bearer entry lands here even after a malformed one, so a later good token
        // cannot replace an earlier entry.
        if (offer.credential.kind != Offered::Kind::None) {
          offer.credential = malformed();
          continue;
        }
        std::string token;
        offer.credential =
            decode_base64url(item.substr(kBearerProtocolPrefix.size()), token) ? bearer(std::move(token)) : malformed();
      }
    }
  }
  return offer;
}

std::string bearer_protocol(std::string_view token) {
  std::string out(kBearerProtocolPrefix);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : token) {
    bits = bits << 8 | static_cast<unsigned char>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kBase64Url[(bits >> held) & 0x3F];
    }
  }
  // The last group is filled with zero bits on the right, which the decoder insists on: "a" leaves
  // the 2 bits 01, written as 010000 = 16, "Q".
  if (held > 0) out += kBase64Url[(bits << (6 - held)) & 0x3F];
  return out;
}

}  // namespace varrow::auth
