#pragma once

#include <string>

namespace varrow::config {

// TLS on every listener (ingestion, query, live feed, admin). Without a
// certificate every listener speaks plain TCP, as it has always done.
struct TlsConfig {
  std::string cert_file;  // PEM: the certificate, then its chain
  std::string key_file;   // PEM: its private key
  // When set, clients may present a certificate, which must then be signed
  // by this CA; a verified one's subject common name stands for the token of
  // that name (auth.tokens). Clients without one still use a token.
  std::string client_ca_file;

  bool enabled() const { return !cert_file.empty(); }
  bool operator==(const TlsConfig&) const = default;
};

}  // namespace varrow::config
