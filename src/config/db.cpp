/*
 * Turns the YAML mapping of the database section into a DbConfig. read_section ties the section's
 * keys to members of the caller's struct, with a default for each and, for the timeout and
 * sslmode, the accepted range or words; read_record applies that table and its error text, if any,
 * is the result. The default_ functions supply text defaults that the struct itself does not
 * carry, so a bare DbConfig has an empty database name, user and password.
 */
#include "config/db.hpp"

#include "config/config.hpp"
#include "config/sections.hpp"
#include "config/yaml_fields.hpp"

namespace varrow::config {

std::string default_db_name() { return "vrow"; }
std::string default_username() { return "postgres"; }
// The historical default; operators set their own in the configuration file.
std::string default_password() { return "brindlex"; }

namespace detail {

namespace {

constexpr std::array<Choice<SslMode>, 4> kSslModes{{{"disable", SslMode::Disable},
                                                    {"require", SslMode::Require},
                                                    {"verify-ca", SslMode::VerifyCa},
                                                    {"verify-full", SslMode::VerifyFull}}};

}  // namespace

std::optional<std::string> read_section(const YAML::Node& node, DbConfig& out) {
  // Only the path in password_file is stored here. Replacing `password` with the file's content is
  // a separate step, read_password_file, so until that runs `password` holds the configured or
  // default text.
  const FieldReader fields[] = {
      text_field("host", out.host, default_host()),
      port_field("port", out.port, DbConfig::default_port),
      text_field("database", out.database, default_db_name()),
      text_field("username", out.username, default_username()),
      text_field("password", out.password, default_password()),
      text_field("password_file", out.password_file, ""),
      count_field("operation_timeout_s", out.operation_timeout_s, DbConfig::default_operation_timeout_s, 0,
                  max_time_limit_s),
      choice_field("sslmode", out.sslmode, SslMode::Disable, kSslModes),
      text_field("sslrootcert", out.sslrootcert, ""),
      text_field("sslcert", out.sslcert, ""),
      text_field("sslkey", out.sslkey, ""),
  };
  return read_record(node, "DbConfig", fields);
}

}  // namespace detail
}  // namespace varrow::config
