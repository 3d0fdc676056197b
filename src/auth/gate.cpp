/*
 * Builds the token table once from the configuration, then answers requests against it. make()
 * turns each configured secret into a digest, so the tokens themselves are not kept; check() finds
 * the identity behind a bearer token or certificate name, then tests its scope. Refusals go
 * through refuse(), which counts and logs them, and refusal_answer() turns a verdict into the HTTP
 * reply. After make() only the mutable counters and the log throttle change, which is why const
 * methods can update them.
 */
#include "auth/gate.hpp"

#include <cstring>

#include <fmt/format.h>

#include "config/file_text.hpp"
#include "log/log.hpp"
#include "metrics/exposition.hpp"

namespace varrow::auth {
namespace {

constexpr std::string_view kTarget = "varrow::auth";
constexpr std::size_t kMaxSecretFileBytes = 4096;

Result<Digest, std::string> read_secret_file(const std::string& path) {
  auto failure = [&](std::string_view reason) { return fmt::format("{}: {}", path, reason); };
  auto read = config::read_file(path, kMaxSecretFileBytes);
  if (!read) {
    if (read.error().kind == config::FileError::Kind::TooLarge) {
      return failure(fmt::format("larger than {} bytes", kMaxSecretFileBytes));
    }
    return failure(std::strerror(read.error().os_error));
  }
  std::string token = std::move(*read);
  // The order matters: "abc\r\n" loses the line feed first, then the carriage return. Only one
  // break goes, so a blank line after the token is refused below.
  if (token.ends_with('\n')) token.pop_back();
  if (token.ends_with('\r')) token.pop_back();
  // What a client could never send in a header would make a token no one can use.
  Offered offered = from_authorization(std::array<std::string_view, 1>{"Bearer " + token});
  // The comparison catches blanks at either end, which from_authorization trims: " abc" comes back
  // as "abc" and would otherwise pass, though the digest below is taken of " abc", which no
  // request can present.
  if (offered.kind != Offered::Kind::Bearer || offered.token != token) {
    return failure(fmt::format("a token is 1 to {} printable characters without spaces", kMaxTokenBytes));
  }
  return sha256(token);
}

}  // namespace

std::string_view refusal_name(Refusal refusal) {
  switch (refusal) {
    case Refusal::Missing: return "missing";
    case Refusal::Malformed: return "malformed";
    case Refusal::Unknown: return "unknown";
    case Refusal::Scope: return "scope";
  }
  return "unknown";
}

std::string_view scope_name(Scope scope) {
  switch (scope) {
    case Scope::Ingest: return "ingest";
    case Scope::Read: return "read";
    case Scope::Admin: return "admin";
  }
  return "admin";
}

// Looks at the reason and not at `allowed`, and an allowed verdict holds Missing: call it for
// refused ones only.
RefusalAnswer refusal_answer(const Verdict& verdict, Scope needed) {
  if (verdict.refusal == Refusal::Scope) {
    return RefusalAnswer{
        403,
        {},
        fmt::format(R"({{"status":"forbidden","reason":"the token lacks the scope {}"}})", scope_name(needed))};
  }
  std::string_view reason = "a bearer token is needed";
  if (verdict.refusal == Refusal::Malformed) reason = "the Authorization header is not a bearer token";
  if (verdict.refusal == Refusal::Unknown) reason = "the token is not known";
  return RefusalAnswer{401, R"(Bearer realm="varrow")",
                       fmt::format(R"({{"status":"unauthorized","reason":"{}"}})", reason)};
}

Result<std::shared_ptr<const Gate>, std::string> Gate::make(const config::AuthConfig& config) {
  std::shared_ptr<Gate> gate(new Gate());
  for (const auto& token : config.tokens) {
    auto identity = std::make_unique<Identity>();
    identity->name = token.name;
    identity->scopes = token.scopes;
    // If both are set, the digest wins and the file is not read. With neither, has_secret stays
    // false and only a certificate name can match.
    if (!token.secret_sha256.empty()) {
      auto digest = digest_from_hex(token.secret_sha256);
      if (!digest) return fmt::format("token {}: secret_sha256 is not 64 lowercase hex digits", token.name);
      identity->digest = *digest;
      identity->has_secret = true;
    } else if (!token.secret_file.empty()) {
      auto digest = read_secret_file(token.secret_file);
      if (!digest) return fmt::format("token {}: {}", token.name, digest.error());
      identity->digest = *digest;
      identity->has_secret = true;
    }
    gate->identities_.push_back(std::move(identity));
  }
  return std::shared_ptr<const Gate>(std::move(gate));
}

std::shared_ptr<const Gate> Gate::open() { return std::shared_ptr<const Gate>(new Gate()); }

Verdict Gate::refuse(Refusal refusal, Origin origin, std::string_view name) const {
  refusals_[static_cast<std::size_t>(refusal)].inc();
  // The refusal is already counted above; a line is written only when note() yields a count to
  // report.
  if (const auto count = refused_lines_.note()) {
    // The token itself is never written; a known one is named.
    const std::string whose = name.empty() ? std::string() : fmt::format(" (token {})", name);
    log::warn(kTarget, "Refused {} requests since the last such line; the last: {} on the {} listener from {}{}", count,
              refusal_name(refusal), origin.listener, origin.peer, whose);
  }
  return Verdict{false, refusal};
}

Verdict Gate::check(const Offered& offered, std::string_view certificate_name, Scope needed, Origin origin) const {
  // An open gate passes even a malformed credential and counts nothing.
  if (!enabled()) return {};
  const Identity* found = nullptr;
  switch (offered.kind) {
    case Offered::Kind::Malformed: return refuse(Refusal::Malformed, origin);
    case Offered::Kind::Bearer: {
      const Digest digest = sha256(offered.token);
      // Every token is compared, whichever matches: the time taken does not
      // tell how many tokens come before the one that matched.
      for (const auto& identity : identities_) {
        // has_secret keeps out entries whose digest was never set from a token.
        const bool match = identity->has_secret && same_digest(identity->digest, digest);
        if (match && found == nullptr) found = identity.get();
      }
      if (found == nullptr) return refuse(Refusal::Unknown, origin);
      break;
    }
    case Offered::Kind::None: {
      // A certificate counts only when no token was offered; a bad token is refused above without
      // falling back to it. The name also matches entries that have a secret.
      if (certificate_name.empty()) return refuse(Refusal::Missing, origin);
      for (const auto& identity : identities_) {
        if (identity->name == certificate_name) found = identity.get();
      }
      if (found == nullptr) return refuse(Refusal::Unknown, origin);
      break;
    }
  }
  // Each case above has returned or set `found`, so it is not null here. A request short of the
  // scope counts as a refusal, not among the token's requests.
  if (!config::has_scope(found->scopes, needed)) return refuse(Refusal::Scope, origin, found->name);
  found->requests.inc();
  return {};
}

void Gate::write_metrics(metrics::ExpositionWriter& out) const {
  if (!enabled()) return;
  out.family("varrow_auth_requests_total", "counter", "Requests let through, by the token that was presented.");
  for (const auto& identity : identities_) {
    out.sample("varrow_auth_requests_total", {{"token", identity->name}}, identity->requests.value());
  }
  out.family("varrow_auth_refusals_total", "counter",
             "Requests refused, by reason: missing, malformed or unknown credential (401), or a token without the "
             "scope (403).");
  // refuse() uses the enumerator as the index too, so the values must run from 0 to kRefusalCount
  // - 1; Scope is 3.
  for (std::size_t i = 0; i < kRefusalCount; ++i) {
    out.sample("varrow_auth_refusals_total", {{"reason", refusal_name(static_cast<Refusal>(i))}}, refusals_[i].value());
  }
}

}  // namespace varrow::auth
