#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/ports.hpp"

namespace varrow::testing {

// The built varrow binary run as a child process, its standard output and
// standard error going to files of its own. Killed when the object goes.
class ServiceProcess {
 public:
  // Writes `config` to a file and starts the binary with it.
  explicit ServiceProcess(const config::Config& config);
  // Starts the binary with these arguments as they are.
  explicit ServiceProcess(const std::vector<std::string>& args);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  // Waits until standard output contains `needle` `times` times.
  bool wait_for_output(const std::string& needle, int times = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The exit status once the process has ended by itself within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running();
  // Sends `signal` to the process.
  void signal(int signal);

 private:
  void spawn(const std::vector<std::string>& args);

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Writes a configuration file in the service's format.
std::string to_yaml(const config::Config& config);

}  // namespace varrow::testing
