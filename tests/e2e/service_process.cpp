/*
 * Runs the service binary as a child process and lets tests watch it from outside. The
 * configuration is written as YAML into a temporary directory, the binary is forked and executed
 * with its output going to files there, and the waits poll those files or the process state. The
 * kernel hands out an exit status once, so running() is where it is collected and kept in status_,
 * and signalling, waiting and destruction all go through running() first.
 */
#include "service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace varrow::testing {
namespace {

// A file that cannot be opened yields an empty string, so polling before the child has created its
// output file simply finds nothing yet.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search moves on by one character after a match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Inside single quotes YAML gives a special meaning to the quote alone, which is doubled: it's
// becomes 'it''s'. Backslashes and colons need no treatment, and an empty string still gives a
// valid scalar.
std::string yaml_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

// Indexed in to_yaml by the numeric value of config::SslMode, so the order has to follow that
// enum.
constexpr std::array<const char*, 4> kSslModeNames{"disable", "require", "verify-ca", "verify-full"};

// Optional parts are first rendered into strings that stay empty when unset, then placed into the
// main text. Each part carries its own indentation and closing newline, so an empty one leaves no
// trace in the file.
std::string to_yaml(const config::Config& c) {
  std::string api_db;
  if (c.api.db) {
    const auto& db = *c.api.db;
    api_db = fmt::format(
        "  db:\n    host: {}\n    port: {}\n    database: {}\n    username: {}\n    password: {}\n"
        "    password_file: {}\n",
        yaml_quoted(db.host), db.port, yaml_quoted(db.database), yaml_quoted(db.username), yaml_quoted(db.password),
        yaml_quoted(db.password_file));
  }
  std::string jetstream;
  if (c.nats.jetstream) {
    jetstream = fmt::format("  jetstream:\n    stream: {}\n    consumer: {}\n    create: {}\n",
                            yaml_quoted(c.nats.jetstream->stream), yaml_quoted(c.nats.jetstream->consumer),
                            c.nats.jetstream->create ? "true" : "false");
  }
  std::string db_tls;
  // A root certificate alone is enough to write the block, so that a test can also pass one with
  // the mode left at Disable.
  if (c.db.sslmode != config::SslMode::Disable || !c.db.sslrootcert.empty()) {
    db_tls = fmt::format("  sslmode: {}\n  sslrootcert: {}\n  sslcert: {}\n  sslkey: {}\n",
                         kSslModeNames[static_cast<int>(c.db.sslmode)], yaml_quoted(c.db.sslrootcert),
                         yaml_quoted(c.db.sslcert), yaml_quoted(c.db.sslkey));
  }
  std::string nats_security;
  // The pairs hold pointers to the fields, and empty ones are skipped, so the file names just the
  // credentials a test has set.
  for (const auto& [key, value] :
       {std::pair{"user", &c.nats.user}, std::pair{"password", &c.nats.password}, std::pair{"token", &c.nats.token},
        std::pair{"nkey", &c.nats.nkey}, std::pair{"nkey_seed_file", &c.nats.nkey_seed_file},
        std::pair{"creds_file", &c.nats.creds_file}, std::pair{"tls_ca_file", &c.nats.tls_ca_file},
        std::pair{"tls_cert_file", &c.nats.tls_cert_file}, std::pair{"tls_key_file", &c.nats.tls_key_file}}) {
    if (!value->empty()) nats_security += fmt::format("  {}: {}\n", key, yaml_quoted(*value));
  }
  // Arguments fill the placeholders by position, so a new key needs its argument at the same place
  // in the list. The bare placeholder that ends the nats, db and api sections takes the optional
  // part built above.
  std::string yaml = fmt::format(
      "nats:\n  host: {}\n  port: {}\n  topic_prefix: {}\n  queue_group: {}\n{}"
      "db:\n  host: {}\n  port: {}\n  database: {}\n  username: {}\n  password: {}\n  password_file: {}\n{}"
      "api:\n  host: {}\n  port: {}\n  ws_host: {}\n  ws_port: {}\n  query_timeout_s: {}\n  feed: {}\n{}"
      "http_adapter:\n  host: {}\n  port: {}\n  ack: {}\n  ack_timeout_s: {}\n  max_decompressed_bytes: {}\n"
      "pipeline:\n  batch_max_requests: {}\n  batch_max_bytes: {}\n  queue_max_bytes: {}\n  stop_timeout_s: {}\n"
      "admin:\n  host: {}\n  port: {}\n",
      yaml_quoted(c.nats.host), c.nats.port, yaml_quoted(c.nats.topic_prefix), yaml_quoted(c.nats.queue_group),
      nats_security + jetstream, yaml_quoted(c.db.host), c.db.port, yaml_quoted(c.db.database),
      yaml_quoted(c.db.username), yaml_quoted(c.db.password), yaml_quoted(c.db.password_file), db_tls,
      yaml_quoted(c.api.host), c.api.port, yaml_quoted(c.api.ws_host), c.api.ws_port, c.api.query_timeout_s,
      c.api.feed == config::FeedSource::Nats ? "nats" : "local", api_db, yaml_quoted(c.http_adapter.host),
      c.http_adapter.port, c.http_adapter.ack == config::AckMode::Stored ? "stored" : "accepted",
      c.http_adapter.ack_timeout_s, c.http_adapter.max_decompressed_bytes, c.pipeline.batch_max_requests,
      c.pipeline.batch_max_bytes, c.pipeline.queue_max_bytes, c.pipeline.stop_timeout_s, yaml_quoted(c.admin.host),
      c.admin.port);
  yaml += fmt::format("retention:\n  partitions_ahead: {}\n", c.retention.partitions_ahead);
  // The count is written with the suffix s, so 3600 becomes "3600s".
  if (c.retention.max_age) yaml += fmt::format("  max_age: {}s\n", c.retention.max_age->count());
  if (c.syslog) {
    yaml += fmt::format("syslog:\n  host: {}\n  rfc3164_zone: {}\n  max_message_bytes: {}\n",
                        yaml_quoted(c.syslog->host), yaml_quoted(c.syslog->rfc3164_zone), c.syslog->max_message_bytes);
    if (c.syslog->tcp_port) yaml += fmt::format("  tcp_port: {}\n", *c.syslog->tcp_port);
    if (c.syslog->udp_port) yaml += fmt::format("  udp_port: {}\n", *c.syslog->udp_port);
  }
  // The security settings only when set, so that every other test's file stays as it was.
  if (!c.auth.tokens.empty()) {
    yaml += "auth:\n  tokens:\n";
    for (const auto& token : c.auth.tokens) {
      std::string scopes;
      // Scopes are tested one by one in this fixed order: a token with Ingest and Admin gives
      // "ingest, admin".
      for (auto [scope, name] : {std::pair{config::Scope::Ingest, "ingest"}, std::pair{config::Scope::Read, "read"},
                                 std::pair{config::Scope::Admin, "admin"}}) {
        if (!config::has_scope(token.scopes, scope)) continue;
        scopes += scopes.empty() ? name : fmt::format(", {}", name);
      }
      // Doubled braces are how fmt writes a literal brace; each token becomes one inline YAML
      // mapping.
      yaml +=
          fmt::format("    - {{name: {}, scopes: [{}], secret_sha256: {}, secret_file: {}}}\n", yaml_quoted(token.name),
                      scopes, yaml_quoted(token.secret_sha256), yaml_quoted(token.secret_file));
    }
  }
  if (c.tls.enabled()) {
    yaml += fmt::format("tls:\n  cert_file: {}\n  key_file: {}\n  client_ca_file: {}\n", yaml_quoted(c.tls.cert_file),
                        yaml_quoted(c.tls.key_file), yaml_quoted(c.tls.client_ca_file));
  }
  return yaml;
}

ServiceProcess::ServiceProcess(const config::Config& config) {
  static std::atomic<int> counter{0};
  dir_ = std::filesystem::temp_directory_path() / fmt::format("varrow-e2e-{}-{}", ::getpid(), counter++);
  std::filesystem::create_directories(dir_);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child can read it.
  std::ofstream(dir_ / "config.yml") << to_yaml(config);
  spawn({"--config-file", (dir_ / "config.yml").string()});
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& args) {
  static std::atomic<int> counter{0};
  // This constructor has a counter of its own that also starts at 0; the "-args-" in the name
  // keeps its directories apart from those of the other constructor.
  dir_ = std::filesystem::temp_directory_path() / fmt::format("varrow-e2e-args-{}-{}", ::getpid(), counter++);
  std::filesystem::create_directories(dir_);
  spawn(args);
}

// Everything that allocates memory is done before the fork. In a program with several threads the
// child may find the allocator locked for good, so between fork and exec it makes plain system
// calls only.
void ServiceProcess::spawn(const std::vector<std::string>& args) {
  std::vector<std::string> argv_storage{VARROW_BINARY};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_storage, which must not change from here on; execv needs the
  // closing null pointer.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out_path = (dir_ / "stdout").string();
  std::string err_path = (dir_ / "stderr").string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // execv returns only on failure. The child then leaves through _exit, which skips the exit
  // handlers and stream buffers copied from the test program, and the test sees status 127.
  if (pid_ == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::dup2(in, STDIN_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

ServiceProcess::~ServiceProcess() {
  // running() also collects a child that has already ended. Otherwise the child is killed and
  // waited for, so that no zombie stays and nothing writes to the directory while it is removed.
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  // With an error code remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string ServiceProcess::out() const { return read_file(dir_ / "stdout"); }
std::string ServiceProcess::err() const { return read_file(dir_ / "stderr"); }

// Reads the whole output again on each round and looks at it before the clock, so text that is
// already there succeeds whatever the limit. The process state is not consulted: after an early
// exit the full limit passes before false comes back.
bool ServiceProcess::wait_for_output(const std::string& needle, int times, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (count(out(), needle) < times) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void ServiceProcess::signal(int signal) {
  // Once a child has been collected its process id may be given to another process, so a signal
  // goes out only while running() holds.
  if (running()) ::kill(pid_, signal);
}

bool ServiceProcess::running() {
  // A second waitpid for a collected child would fail with -1, which the code below would take for
  // still running.
  if (status_) return false;
  int status;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL, number 9, gives
    // 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// running() fills status_ when it sees the end. An empty result means that the process still runs
// after the limit; it is not stopped here.
std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

}  // namespace varrow::testing
