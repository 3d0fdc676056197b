#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varrow::config {

std::string default_prefix();  // "vrow.message."

// Durable ingestion: a JetStream stream holds what is published and the
// service reads it through a durable pull consumer, acknowledging a message
// only once its row is committed.
struct JetStreamConfig {
  // The stream, which captures `topic_prefix` + "j".
  std::string stream = "VARROW";
  // The durable pull consumer that every instance shares.
  std::string consumer = "varrow";
  // Whether the service makes the stream and the consumer when they are missing.
  bool create = false;

  bool operator==(const JetStreamConfig&) const = default;
};

// Who the service is to the server: at most one of user and password, a
// token, an NKey (its public key and the file of its seed), or a credentials
// file (a JWT and its seed). None: an anonymous client. TLS, with the
// server's certificate checked against this CA and the host; optionally a
// client certificate and its key. Empty: plain TCP.
struct NatsCredentials {
  std::string user;
  std::string password;
  std::string token;
  std::string nkey;
  std::string nkey_seed_file;
  std::string creds_file;
  std::string tls_ca_file;
  std::string tls_cert_file;
  std::string tls_key_file;

  bool operator==(const NatsCredentials&) const = default;
};

// The credentials are a base, so that their keys stay members of the section.
struct NatsConfig : NatsCredentials {
  static constexpr std::uint16_t default_port = 4222;

  std::string host;
  std::uint16_t port = default_port;
  std::string topic_prefix;
  // Instances that share a queue group share the messages: each goes to one
  // of them. Empty: a plain subscription, every instance gets every message.
  std::string queue_group;
  // When set, ingestion reads the JetStream stream instead of subscribing
  // (queue_group then plays no part).
  std::optional<JetStreamConfig> jetstream;

  bool operator==(const NatsConfig&) const = default;
};

}  // namespace varrow::config
