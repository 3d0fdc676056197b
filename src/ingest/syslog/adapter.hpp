#pragma once

#include "config/syslog.hpp"
#include "ingest/log_request_port.hpp"

namespace varrow::ingest::syslog {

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
  explicit SyslogAdapter(config::SyslogConfig config) : config_(std::move(config)) {}

  // Completes with the failure to resolve or bind either address, or, on the
  // orderly stop, with success.
  boost::asio::awaitable<Result<void, GenericError>> start(RequestSender sender) override;

 private:
  config::SyslogConfig config_;
};

}  // namespace varrow::ingest::syslog
