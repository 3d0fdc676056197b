#pragma once

// The TLS side of every listener: one server context made from `tls`,
// replaced as a whole when the certificate is reloaded. A connection takes
// the context current at its accept and keeps it, so a reload never touches
// an open connection.

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "config/tls.hpp"
#include "model/result.hpp"
#include "tls/handle.hpp"

namespace varrow::tls {

using Context = boost::asio::ssl::context;

class ServerContext {
 public:
  // Reads the certificate chain, its key and the client CA. TLS 1.2 and 1.3
  // only, no renegotiation. With a client CA, clients may present a
  // certificate, which must then verify; without one, none is asked for.
  // The error names the file and OpenSSL's reason.
  static Result<std::shared_ptr<ServerContext>, std::string> make(const config::TlsConfig& config);

  // Reads the files again; on success new connections use them, on failure
  // the current context stays. Safe from any thread.
  Result<void, std::string> reload();

  // The context for a connection accepted now.
  std::shared_ptr<Context> current() const;

 private:
  explicit ServerContext(config::TlsConfig config, std::shared_ptr<Context> context)
      : config_(std::move(config)), context_(std::move(context)) {}

  const config::TlsConfig config_;
  mutable std::mutex mutex_;
  std::shared_ptr<Context> context_;
};

// The subject's common name of the certificate the client presented and the
// handshake verified against the client CA; empty when there is none.
std::string verified_peer_name(SSL* ssl);

}  // namespace varrow::tls
