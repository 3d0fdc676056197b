#pragma once

// Helpers of the NATS tests: a publisher on the client library and a
// nats-server of a test's own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "nats/client.hpp"
#include "support/ports.hpp"

extern char** environ;

namespace varrow::testing {

// A nats-server on 127.0.0.1:port owned by one test, stopped by its pid.
class OwnNatsServer {
 public:
  explicit OwnNatsServer(std::uint16_t port) : port_(port) { start(); }
  ~OwnNatsServer() { stop(); }
  OwnNatsServer(const OwnNatsServer&) = delete;
  OwnNatsServer& operator=(const OwnNatsServer&) = delete;

  void start() {
    std::string port_text = std::to_string(port_);
    const char* argv[] = {"nats-server", "-a", "127.0.0.1", "-p", port_text.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "nats-server", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start nats-server");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!port_open(port_)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nats-server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// Publishes like any client program would.
class Publisher {
 public:
  explicit Publisher(std::uint16_t port) {
    natsConnection* raw = nullptr;
    std::string url = fmt::format("nats://127.0.0.1:{}", port);
    if (natsConnection_ConnectTo(&raw, url.c_str()) != NATS_OK) throw std::runtime_error("publisher cannot connect");
    connection_.reset(raw, nats::ConnectionDeleter{});
  }

  void publish(const std::string& subject, std::string_view payload) {
    if (natsConnection_Publish(connection_.get(), subject.c_str(), payload.data(), static_cast<int>(payload.size())) !=
        NATS_OK) {
      throw std::runtime_error("publish failed");
    }
  }

  // Waits until the server has every message published so far.
  void flush() {
    if (natsConnection_Flush(connection_.get()) != NATS_OK) throw std::runtime_error("flush failed");
  }

 private:
  nats::Connection connection_;
};

// A valid log request whose message text is `msg`.
inline std::string request_json(std::string_view msg, std::string_view app = "nats-test") {
  return fmt::format(R"({{"lvl":1,"log_t":"2024-03-01T10:15:00.25+01:00","app":"{}","meta":{{"k":[1,2]}},"msg":"{}"}})",
                     app, msg);
}

}  // namespace varrow::testing
