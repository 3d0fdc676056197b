#pragma once

#include <cstdint>
#include <string>

namespace varrow::config {

std::string default_db_name();   // "vrow"
std::string default_username();  // "postgres"
std::string default_password();  // "brindlex"

struct DbConfig {
  static constexpr std::uint16_t default_port = 5432;

  std::string host;
  std::uint16_t port = default_port;
  std::string database;
  std::string username;
  std::string password;
  // When set, the password is the content of this file instead.
  std::string password_file;

  bool operator==(const DbConfig&) const = default;
};

}  // namespace varrow::config
