#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varrow::config {

// What a token may do; a token holds any combination.
enum class Scope : std::uint8_t {
  Ingest = 1,  // every route of the ingestion listener
  Read = 2,    // the query API and the live feed
  Admin = 4,   // the admin listener's routes but health, readiness and the page
};
using Scopes = std::uint8_t;

constexpr bool has_scope(Scopes scopes, Scope scope) { return (scopes & static_cast<Scopes>(scope)) != 0; }

// One client's credential. The file holds no usable secret: either the
// SHA-256 of the token or the name of a file holding the token itself. An
// entry with neither is met only by a verified client certificate whose
// subject's common name is `name`.
struct TokenConfig {
  std::string name;
  Scopes scopes = 0;
  std::string secret_sha256;  // 64 lowercase hex digits, or empty
  std::string secret_file;    // or empty

  bool operator==(const TokenConfig&) const = default;
};

// Without tokens every listener is open, as it has always been.
struct AuthConfig {
  std::vector<TokenConfig> tokens;

  bool operator==(const AuthConfig&) const = default;
};

}  // namespace varrow::config
