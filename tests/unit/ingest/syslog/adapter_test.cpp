// The syslog listeners: a TCP sender held back by a full backlog loses
// nothing, and a stream that cannot be followed is closed.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ingest/syslog/adapter.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/records.hpp"

using varrow::ingest::RequestQueue;
using varrow::testing::HttpClient;
using varrow::testing::LogCapture;
using varrow::testing::ServerRunner;
using varrow::testing::wait_until;

namespace {

using varrow::testing::kAll;

// Takes what is queued at this moment and returns at once, with an empty list when nothing is
// there. The messages are copied out before the batch is reported finished.
std::vector<std::string> drained_messages(RequestQueue& queue) {
  std::vector<std::string> out;
  auto batch = queue.try_receive_batch(kAll, kAll);
  for (auto& s : batch) out.push_back(s.request.msg);
  queue.finished(batch);
  return out;
}

// Starts the adapter on the runner with a TCP port; true once it listens.
bool start(ServerRunner& runner, RequestQueue& queue, std::uint16_t port, std::uint64_t max_bytes = 65536) {
  varrow::config::SyslogConfig config;
  config.host = "127.0.0.1";
  config.tcp_port = port;
  config.rfc3164_zone = "UTC";
  config.max_message_bytes = max_bytes;
  auto adapter = std::make_shared<varrow::ingest::syslog::SyslogAdapter>(config);
  // The coroutine is detached, so this call returns before the listener is up. Its lambda shares
  // ownership of the adapter, which therefore outlives this function for as long as the coroutine
  // runs.
  boost::asio::co_spawn(
      runner.runtime().executor(),
      [adapter, sender = queue.sender()]() mutable -> boost::asio::awaitable<void> {
        (void)co_await adapter->start(std::move(sender));
      },
      boost::asio::detached);
  // The capture is shared by the whole process: a test must clear it before calling start, or the
  // line of an earlier listener would end this wait too soon.
  return wait_until([] { return LogCapture::instance().contains("Syslog: listening on TCP"); });
}

TEST(SyslogAdapter, AFullBacklogHoldsTheTcpSenderBackAndLosesNothing) {
  LogCapture::instance().clear();
  RequestQueue queue(1);  // one request at a time
  ServerRunner runner;
  const auto port = varrow::testing::free_port();
  ASSERT_TRUE(start(runner, queue, port));

  HttpClient sender(port);
  // Both framings on one connection: two messages ended by a newline, then one led by its length,
  // 23 bytes from "<13>" to "three".
  sender.send_raw("<13>1 - - a - - - one\n<13>1 - - a - - - two\n23 <13>1 - - a - - - three");
  std::vector<std::string> got;
  // One poll may find only part of the messages, so they add up across polls.
  ASSERT_TRUE(wait_until([&] {
    for (auto& m : drained_messages(queue)) got.push_back(m);
    return got.size() == 3;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(SyslogAdapter, AnOctetCountPastTheLargestMessageClosesTheConnection) {
  LogCapture::instance().clear();
  RequestQueue queue(kAll);
  ServerRunner runner;
  const auto port = varrow::testing::free_port();
  ASSERT_TRUE(start(runner, queue, port, 1024));

  HttpClient sender(port);
  // The line of 5000 bytes is over the limit of 1024 but has an end to skip to, so "after" still
  // arrives. The count 999999 leaves no such point, and the connection is closed.
  sender.send_raw("<13>1 - - a - - - kept\n" + std::string(5000, 'x') + "\n<13>1 - - a - - - after\n999999 <13>");
  EXPECT_EQ(sender.read_until_closed(), "");
  EXPECT_TRUE(wait_until([&] { return LogCapture::instance().contains("an octet count past 1024 bytes"); }));
  EXPECT_EQ(drained_messages(queue), (std::vector<std::string>{"kept", "after"}));
}

}  // namespace
