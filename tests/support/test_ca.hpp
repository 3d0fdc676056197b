#pragma once

// A certificate authority made by the test with the openssl command, and
// the certificates it signs, in a temporary folder removed with it.

#include <filesystem>
#include <string>

namespace varrow::testing {

class TestCa {
 public:
  // Makes ca.pem, a server certificate for 127.0.0.1 and localhost
  // (server.pem, server.key), a client certificate with the common name
  // `client_name` (client.pem, client.key), and the same three from a second
  // CA that the service does not trust (other-ca.pem, other-client.pem,
  // other-client.key). Throws std::runtime_error when openssl fails.
  explicit TestCa(std::string client_name = "cert-client");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string path(const std::string& file) const { return (dir_ / file).string(); }

  // Writes a new server certificate and key over server.pem and server.key,
  // signed by the same CA, with the organisation `organisation`; the service
  // picks it up on its next reload.
  void rotate_server(const std::string& organisation);

 private:
  void sign(const std::string& ca, const std::string& name, const std::string& subject, const std::string& extensions);
  std::filesystem::path dir_;
};

// Runs a shell command; its standard output and standard error together,
// and its exit status.
struct CommandOutput {
  int status = -1;
  std::string output;
};
CommandOutput run_command(const std::string& command);

}  // namespace varrow::testing
