#pragma once

#include <cstdint>
#include <string>

namespace varrow::config {

std::string default_db_name();   // "vrow"
std::string default_username();  // "postgres"
std::string default_password();  // "brindlex"

// How the connection to PostgreSQL uses TLS, libpq's sslmode: not at all, or
// encrypted, and then also checking the server's certificate against
// `sslrootcert`, and also its name against `host`.
enum class SslMode : std::uint8_t { Disable, Require, VerifyCa, VerifyFull };

struct DbConfig {
  static constexpr std::uint16_t default_port = 5432;
  static constexpr std::uint64_t default_operation_timeout_s = 30;

  std::string host;
  std::uint16_t port = default_port;
  std::string database;
  std::string username;
  std::string password;
  // When set, the password is the content of this file instead.
  std::string password_file;
  // Longest wait for one database operation (connecting included) before its
  // connection is given up; 0 waits without limit.
  std::uint64_t operation_timeout_s = default_operation_timeout_s;
  SslMode sslmode = SslMode::Disable;
  std::string sslrootcert;  // the CA that signs the server's certificate
  std::string sslcert;      // a client certificate, and its key
  std::string sslkey;

  bool operator==(const DbConfig&) const = default;
};

}  // namespace varrow::config
