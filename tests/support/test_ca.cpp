/*
 * Makes two certificate authorities and the certificates they sign by running openssl through the
 * shell, in a temporary folder that the destructor removes. The authorities come first, because
 * sign() reads their keys and certificates from that folder. The openssl calls go through must(),
 * which turns a status other than 0 into an exception holding the command's output.
 */
#include "support/test_ca.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

namespace varrow::testing {
namespace {

void must(const std::string& command) {
  const auto result = run_command(command);
  if (result.status != 0) throw std::runtime_error(fmt::format("{} failed:\n{}", command, result.output));
}

}  // namespace

CommandOutput run_command(const std::string& command) {
  CommandOutput out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> chunk;
  while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.output.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit status and gives -1, the same value that a failed
  // popen() leaves in place.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TestCa::TestCa(std::string client_name) {
  // The process id keeps test programs running side by side apart, and the counter keeps several
  // objects in one process apart.
  static std::atomic<int> counter{0};
  dir_ = std::filesystem::temp_directory_path() / fmt::format("varrow-ca-{}-{}", ::getpid(), counter++);
  std::filesystem::create_directories(dir_);
  for (const char* ca : {"ca", "other-ca"}) {
    must(
        fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -keyout {0}/{1}.key -out {0}/{1}.pem -days 2 "
                    "-subj /CN=varrow-test-{1} -addext basicConstraints=critical,CA:TRUE "
                    "-addext keyUsage=critical,keyCertSign,cRLSign",
                    dir_.string(), ca));
  }
  rotate_server("first");
  sign("ca", "client", "/CN=" + client_name, "extendedKeyUsage=clientAuth");
  // The same subject as the trusted client, so that the two differ in their issuer and not in the
  // name they claim.
  sign("other-ca", "other-client", "/CN=" + client_name, "extendedKeyUsage=clientAuth");
}

TestCa::~TestCa() {
  // The overload with an error code does not report a failed removal by throwing, which in a
  // destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void TestCa::sign(const std::string& ca, const std::string& name, const std::string& subject,
                  const std::string& extensions) {
  const std::string d = dir_.string();
  std::FILE* ext = std::fopen(path(name + ".ext").c_str(), "w");
  if (ext == nullptr) throw std::runtime_error("cannot write " + path(name + ".ext"));
  std::fputs((extensions + "\n").c_str(), ext);
  // Closing flushes the buffered text, so openssl finds the whole extension file below.
  std::fclose(ext);
  // Written beside and then renamed: a reload never reads half a file.
  must(fmt::format("openssl req -newkey rsa:2048 -nodes -keyout {0}/{1}.key.new -out {0}/{1}.csr -subj '{2}'", d, name,
                   subject));
  must(
      fmt::format("openssl x509 -req -in {0}/{1}.csr -CA {0}/{2}.pem -CAkey {0}/{2}.key -CAcreateserial "
                  "-out {0}/{1}.pem.new -days 2 -extfile {0}/{1}.ext",
                  d, name, ca));
  std::filesystem::rename(path(name + ".key.new"), path(name + ".key"));
  std::filesystem::rename(path(name + ".pem.new"), path(name + ".pem"));
}

void TestCa::rotate_server(const std::string& organisation) {
  sign("ca", "server", fmt::format("/O={}/CN=127.0.0.1", organisation),
       "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth");
}

}  // namespace varrow::testing
