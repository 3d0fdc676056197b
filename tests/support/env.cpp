/*
 * Reads where the test servers are and how to log in to them from environment variables. A
 * variable that is unset or empty raises an exception carrying its name.
 */
#include "support/env.hpp"

#include <cstdlib>
#include <stdexcept>

namespace varrow::testing {

std::string env_or_fail(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset variable, so that test must come before the dereference.
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set: run the tests through scripts/test.sh");
  }
  return value;
}

PgServer pg_server() {
  return PgServer{
      env_or_fail("VARROW_TEST_PG_HOST"),
      static_cast<std::uint16_t>(std::stoi(env_or_fail("VARROW_TEST_PG_PORT"))),
      env_or_fail("VARROW_TEST_PG_SOCKET_DIR"),
      env_or_fail("VARROW_TEST_PG_USER"),
      env_or_fail("VARROW_TEST_PG_PASSWORD"),
      env_or_fail("VARROW_TEST_SCHEMA"),
  };
}

std::uint16_t nats_port() { return static_cast<std::uint16_t>(std::stoi(env_or_fail("VARROW_TEST_NATS_PORT"))); }

}  // namespace varrow::testing
