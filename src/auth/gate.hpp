#pragma once

// Who may do what: the token table of `auth.tokens` and the one check every
// listener makes before it routes a request or accepts a WebSocket client.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/credentials.hpp"
#include "auth/digest.hpp"
#include "config/auth.hpp"
#include "log/throttle.hpp"
#include "metrics/instruments.hpp"
#include "model/result.hpp"

namespace varrow::metrics {
class ExpositionWriter;
}

namespace varrow::auth {

using config::Scope;

// Why a request was refused; 401 for all but Scope, which is 403.
enum class Refusal : std::uint8_t { Missing, Malformed, Unknown, Scope };
inline constexpr std::size_t kRefusalCount = 4;
std::string_view refusal_name(Refusal refusal);  // "missing", "malformed", "unknown", "scope"
std::string_view scope_name(Scope scope);        // "ingest", "read", "admin"

struct Verdict {
  bool allowed = true;
  Refusal refusal = Refusal::Missing;  // when refused

  unsigned status() const { return allowed ? 200 : refusal == Refusal::Scope ? 403 : 401; }
};

// The answer to a refused request: the status, the WWW-Authenticate value
// of a 401 (empty for a 403), and a JSON body that says why without naming
// any token.
struct RefusalAnswer {
  unsigned status = 401;
  std::string www_authenticate;
  std::string body;
};
RefusalAnswer refusal_answer(const Verdict& verdict, Scope needed);

// Where a request came from, for the refusal log.
struct Origin {
  std::string_view listener;  // "ingestion", "query", "feed", "admin"
  std::string_view peer;      // "127.0.0.1:50312"
};

// Immutable once made; shared by every listener and safe from any thread.
class Gate {
 public:
  // Reads every `secret_file` (the token, less one trailing line break). The
  // error names the file and the reason, never any part of its content.
  static Result<std::shared_ptr<const Gate>, std::string> make(const config::AuthConfig& config);
  // A gate with no tokens: lets everything through.
  static std::shared_ptr<const Gate> open();

  // Whether any token is configured; without one nothing is checked.
  bool enabled() const { return !identities_.empty(); }

  // Decides on a request that needs `needed`. A bearer token is looked up by
  // its SHA-256 against every token, all compared in full; without one, a
  // verified client certificate's common name (`certificate_name`) stands
  // for the token of that name. Counts the request by token name, or the
  // refusal by reason, and logs refusals at Warn at most once a second,
  // summed up.
  Verdict check(const Offered& offered, std::string_view certificate_name, Scope needed, Origin origin) const;

  // The request and refusal counters, as Prometheus families.
  void write_metrics(metrics::ExpositionWriter& out) const;

  struct Identity {
    std::string name;
    config::Scopes scopes = 0;
    Digest digest{};
    bool has_secret = false;
    mutable metrics::Counter requests;
  };

 private:
  Gate() = default;
  Verdict refuse(Refusal refusal, Origin origin, std::string_view name = {}) const;

  std::vector<std::unique_ptr<Identity>> identities_;
  mutable std::array<metrics::Counter, kRefusalCount> refusals_;
  mutable log::ThrottledCount refused_lines_;
};

using GateHandle = std::shared_ptr<const Gate>;

}  // namespace varrow::auth
