/*
 * Builds the access configuration and the gate that the tests share, storing the plain tokens of
 * the header as SHA-256 hex, and throws when the gate cannot be made.
 */
#include "support/tokens.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "auth/digest.hpp"

namespace varrow::testing {

std::string sha256_hex(std::string_view token) {
  std::string out;
  // Two digits per byte keep leading zeros: 0x0a becomes "0a", so 32 bytes give 64 characters.
  for (auto byte : auth::sha256(token)) fmt::format_to(std::back_inserter(out), "{:02x}", byte);
  return out;
}

config::AuthConfig test_auth_config() {
  using config::Scope;
  auto scopes = [](Scope scope) { return static_cast<config::Scopes>(scope); };
  return config::AuthConfig{{
      {"shipper", scopes(Scope::Ingest), sha256_hex(kIngestToken), {}},
      {"reader", scopes(Scope::Read), sha256_hex(kReadToken), {}},
      {"operator", scopes(Scope::Admin), sha256_hex(kAdminToken), {}},
      {"cert-client", scopes(Scope::Read), {}, {}},
  }};
}

auth::GateHandle test_gate() {
  auto gate = auth::Gate::make(test_auth_config());
  if (!gate) throw std::runtime_error(gate.error());
  return std::move(*gate);
}

}  // namespace varrow::testing
