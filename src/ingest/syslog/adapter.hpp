#pragma once

#include <functional>

#include "config/syslog.hpp"
#include "ingest/log_request_port.hpp"
#include "metrics/scopes.hpp"

namespace varrow::ingest::syslog {

// What the adapter reports through, handed down by its owner: its requests,
// the messages kept as raw text, and that it listens (told once every
// configured socket is bound).
struct SyslogReports {
  metrics::Scope<metrics::AdapterMetrics> requests;
  metrics::Scope<metrics::Counter> unparsed;
  std::function<void()> listening;
};

// Ingestion of syslog messages over TCP (octet-counted or one per line) and
// UDP (one per datagram), on the ports the configuration names.
//
// A TCP sender is pushed back while the request backlog is full: its
// connection is not read until there is room, so nothing it sent is lost.
// A UDP datagram that finds the backlog full is dropped and counted. A
// message past max_message_bytes is dropped and counted; a TCP stream whose
// octet count says more is closed, since it cannot be followed further.
class SyslogAdapter final : public LogRequestPort {
 public:
  explicit SyslogAdapter(config::SyslogConfig config, SyslogReports reports = {})
      : config_(std::move(config)), reports_(std::move(reports)) {}

  // Completes with the failure to resolve or bind either address, or, on the
  // orderly stop, with success.
  boost::asio::awaitable<Result<void, GenericError>> start(RequestSender sender) override;

 private:
  config::SyslogConfig config_;
  SyslogReports reports_;
};

}  // namespace varrow::ingest::syslog
