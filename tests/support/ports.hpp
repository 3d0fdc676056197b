#pragma once

#include <cstdint>

#include "platform/unique_fd.hpp"

namespace varrow::testing {

// A loopback port that nothing listened on a moment ago. Another process may
// take it before it is used, so it serves only where a test cannot ask a
// server which port it bound: a process of its own that binds the number it
// is given (the service binary, a nats-server), a listener that announces
// only the address it was given, or a port where nothing is to listen. A
// server inside the test binds port 0 and is asked for its port instead.
std::uint16_t free_port();

// A TCP socket listening on 127.0.0.1 at a port the kernel chose, and that
// port; nothing accepts from it unless the test does. Throws
// std::runtime_error when no socket can be made.
struct LoopbackListener {
  UniqueFd socket;
  std::uint16_t port = 0;
};
LoopbackListener listen_on_loopback();

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_open(std::uint16_t port);

}  // namespace varrow::testing
