#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varrow::testing {

// A nats-server of a test's own, started with `args` (after the program's
// name) and waited for until `port` answers; killed when it goes.
class NatsServerProcess {
 public:
  NatsServerProcess(std::uint16_t port, const std::vector<std::string>& args);
  // Plain, on loopback at `port`.
  explicit NatsServerProcess(std::uint16_t port);
  ~NatsServerProcess();
  NatsServerProcess(const NatsServerProcess&) = delete;
  NatsServerProcess& operator=(const NatsServerProcess&) = delete;

  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace varrow::testing
