#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace varrow::testing {

// A TCP proxy on loopback in front of a server on 127.0.0.1, run on a thread
// of its own, that a test can cut as a network would: refuse every
// connection for a while, or drop one right after the client sent a given
// text (which still reaches the server, so the server acts on it and its
// answer is lost).
class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // Closes every connection and refuses new ones (accepted, then closed at
  // once) until open().
  void refuse();
  void open();

  // The next chunk a client sends that holds `needle` goes to the server,
  // then that connection is closed both ways before any answer comes back.
  // Once per call.
  void drop_after(std::string needle);
  // How many connections were dropped so.
  int drops() const { return drops_.load(); }

 private:
  struct Pair {
    int client;
    int server;
  };
  void run();
  void close_pair(std::size_t index);

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  UniqueFd listener_;
  UniqueFd wake_;     // eventfd: stops the thread
  std::mutex mutex_;  // guards needle_ and the refusing flag's changes
  std::string needle_;
  std::atomic<bool> refusing_{false};
  std::atomic<bool> close_now_{false};
  std::atomic<int> drops_{0};
  std::vector<Pair> pairs_;  // the thread's own
  std::thread thread_;
};

}  // namespace varrow::testing
