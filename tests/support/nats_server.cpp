/*
 * Runs a nats-server child process for a test. Construction spawns it with its output discarded
 * and polls the port until a connection succeeds, for about ten seconds at most; stopping kills
 * and reaps it.
 */
#include "support/nats_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/ports.hpp"

namespace varrow::testing {

NatsServerProcess::NatsServerProcess(std::uint16_t port, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("nats-server"));
  // These pointers borrow from args, which outlives the spawn call. The list must end with a null
  // pointer.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, "nats-server", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start nats-server");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!port_open(port)) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run when this constructor throws, so the child has to be ended
      // here.
      stop();
      throw std::runtime_error("nats-server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

NatsServerProcess::NatsServerProcess(std::uint16_t port)
    : NatsServerProcess(port, {"-a", "127.0.0.1", "-p", std::to_string(port)}) {}

NatsServerProcess::~NatsServerProcess() { stop(); }

void NatsServerProcess::stop() {
  // Makes a second call harmless. It also keeps -1 away from kill, which would signal every
  // process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace varrow::testing
