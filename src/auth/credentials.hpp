#pragma once

// What a request offers as its credential, read from its header fields. The
// readers take the fields' values as sent and keep no part of a token beyond
// the returned value; nothing here logs.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace varrow::auth {

// The longest token taken; a longer one is refused as malformed before it
// is hashed.
inline constexpr std::size_t kMaxTokenBytes = 1024;

// The WebSocket subprotocol the feed speaks, the only one its answer names.
inline constexpr std::string_view kFeedProtocol = "varrow";
// Browsers cannot set headers on a WebSocket: they offer the token as a
// second subprotocol, this prefix and the token in unpadded base64url
// (which keeps it within the characters a protocol name may hold).
inline constexpr std::string_view kBearerProtocolPrefix = "varrow.bearer.";

struct Offered {
  enum class Kind { None, Malformed, Bearer };
  Kind kind = Kind::None;
  std::string token;  // Bearer only
};

// The values of every Authorization field of a request. More than one field,
// another scheme than Bearer, an empty, over-long or non-printable token are
// Malformed.
Offered from_authorization(std::span<const std::string_view> values);

struct ProtocolOffer {
  Offered credential;
  bool offers_feed_protocol = false;  // whether the answer may name kFeedProtocol
};

// The values of every Sec-WebSocket-Protocol field (comma-separated lists).
// More than one bearer entry, or one that does not decode, is Malformed.
ProtocolOffer from_websocket_protocols(std::span<const std::string_view> values);

// The subprotocol that carries `token` (what a client offers).
std::string bearer_protocol(std::string_view token);

}  // namespace varrow::auth
