#pragma once

#include <cstdint>
#include <string>

namespace varrow::testing {

// The servers that the test command starts. A missing variable fails the
// calling test (the servers are part of the test command, never optional).
std::string env_or_fail(const char* name);

struct PgServer {
  std::string host;  // 127.0.0.1
  std::uint16_t port;
  std::string socket_dir;  // directory of the server's Unix-domain socket
  std::string user;
  std::string password;
  std::string schema_file;  // sql/schema.sql
};
PgServer pg_server();

std::uint16_t nats_port();

}  // namespace varrow::testing
