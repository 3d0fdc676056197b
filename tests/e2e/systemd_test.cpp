/*
 * Plays the service manager for a running service: binds a datagram socket, names it in the
 * environment the service is started with, and reads what arrives there. Messages are gathered
 * twice, once while the service runs and once after SIGTERM has ended it, which works because
 * datagrams wait in the socket until read. The socket must be bound before the service starts.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "service_config.hpp"
#include "service_process.hpp"
#include "support/env.hpp"
#include "support/pg_fixture.hpp"

using varrow::config::Config;
using varrow::testing::free_port;
using varrow::testing::PgDatabase;
using varrow::testing::ServiceProcess;
using varrow::testing::wait_ready;

namespace {

// The service manager's side of the notification socket.
class NotifySocket {
 public:
  NotifySocket() : path_(std::filesystem::temp_directory_path() / fmt::format("varrow-notify-{}", ::getpid())) {
    // bind fails on a path that already exists, so a leftover from an earlier process with the
    // same id is removed first.
    std::filesystem::remove(path_);
    // Datagrams keep message boundaries, so one recv yields one message.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind the notification socket");
    }
    // Wakes recv every 200 ms so that collect can check its deadline; on a silent socket it would
    // otherwise block for good. collect may therefore overrun its limit by up to that much.
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    ::close(fd_);
    // Closing a Unix socket leaves its file behind.
    std::filesystem::remove(path_);
  }
  std::string path() const { return path_.string(); }

  // The messages that arrive within `limit`.
  std::vector<std::string> collect(std::chrono::milliseconds limit) {
    std::vector<std::string> messages;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      char buffer[512];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // A timeout gives -1 and is passed over; the loop's deadline decides when to stop.
      if (n > 0) messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return messages;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

TEST(ServiceManager, ToldReadyOnceStartedPingedWithinTheWatchdogPeriodAndToldOfTheStop) {
  PgDatabase db;
  Config config = Config::defaults();
  config.db = db.config();
  config.nats.host = "127.0.0.1";
  config.nats.port = varrow::testing::nats_port();
  for (auto* host : {&config.api.host, &config.api.ws_host, &config.http_adapter.host, &config.admin.host}) {
    *host = "127.0.0.1";
  }
  config.api.port = free_port();
  config.api.ws_port = free_port();
  config.http_adapter.port = free_port();
  config.admin.port = free_port();

  NotifySocket manager;
  ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "400000", 1);
  ServiceProcess service(config);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");

  wait_ready(service);
  const auto messages = manager.collect(std::chrono::milliseconds(1500));
  // Pings every half period: about six in 1.5 s; a loaded machine may lose a few.
  EXPECT_GE(std::count(messages.begin(), messages.end(), "WATCHDOG=1"), 2) << messages.size();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "READY=1"), 1);

  // The orderly stop is announced before the process exits.
  service.signal(SIGTERM);
  // An empty result, meaning no exit in time, also compares unequal to 0 and fails.
  EXPECT_EQ(service.wait_exit(), 0);
  const auto stopping = manager.collect(std::chrono::milliseconds(300));
  // Searched for anywhere, as late watchdog pings may come before it.
  EXPECT_NE(std::find(stopping.begin(), stopping.end(), "STOPPING=1"), stopping.end());
}
