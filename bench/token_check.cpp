// What the token check costs one request, alone: Gate::check with a table of
// TOKENS tokens (default 8), the presented one last, timed over many calls.
// Prints nanoseconds per check; bench/tls_tokens.sh sets it against the CPU
// time a whole request costs.
//
// Usage: bench_token_check [TOKENS] [CALLS]

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "auth/digest.hpp"
#include "auth/gate.hpp"

int main(int argc, char** argv) {
  using namespace varrow;
  const int tokens = argc > 1 ? std::stoi(argv[1]) : 8;
  const long calls = argc > 2 ? std::stol(argv[2]) : 2'000'000;
  const std::string token = "bench-0123456789abcdef0123456789abcdef";
  std::string digest;
  for (auto byte : auth::sha256(token)) digest += fmt::format("{:02x}", byte);
  config::AuthConfig config;
  const auto ingest = static_cast<config::Scopes>(config::Scope::Ingest);
  for (int i = 0; i + 1 < tokens; ++i)
    config.tokens.push_back({fmt::format("other-{}", i), ingest, std::string(64, 'a'), {}});
  config.tokens.push_back({"bench", ingest, digest, {}});
  auto gate = auth::Gate::make(config);
  if (!gate) return 1;
  // As the server does it: the header read, then the check.
  const std::string header = "Bearer " + token;
  const std::array<std::string_view, 1> values{header};
  long allowed = 0;
  const auto started = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) {
    const auth::Offered offered = auth::from_authorization(values);
    allowed += (*gate)->check(offered, {}, auth::Scope::Ingest, {"bench", "127.0.0.1:1"}).allowed ? 1 : 0;
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - started;
  if (allowed != calls) return 1;
  std::printf("%.1f ns per check (%d tokens)\n", spent.count() / static_cast<double>(calls), tokens);
}
