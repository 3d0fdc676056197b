#pragma once

// Tokens for the tests of the listeners' access checks: one per scope, and
// a gate made of them.

#include <string>
#include <string_view>

#include "auth/gate.hpp"
#include "config/auth.hpp"

namespace varrow::testing {

inline constexpr std::string_view kIngestToken = "ingest-3f9a0c7e51";
inline constexpr std::string_view kReadToken = "read-77b2e40d9c";
inline constexpr std::string_view kAdminToken = "admin-c81f5a2b6e";
inline constexpr std::string_view kUnknownToken = "guess-0000000000";

// The lowercase hex SHA-256 of `token`, as the configuration holds it.
std::string sha256_hex(std::string_view token);

// Tokens "shipper" (ingest), "reader" (read) and "operator" (admin), and
// "cert-client" (read), which has no secret: a client certificate stands for it.
config::AuthConfig test_auth_config();
auth::GateHandle test_gate();

}  // namespace varrow::testing
