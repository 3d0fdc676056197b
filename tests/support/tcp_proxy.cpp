/*
 * Forwards bytes between clients and one loopback server, and cuts connections when a test asks
 * for it. The constructor starts a single thread that accepts, polls and copies for all socket
 * pairs. Calls from the test only leave a flag or a text behind, which that thread picks up in a
 * later round. The destructor wakes the thread through an eventfd and joins it before it closes
 * the remaining pairs, so the list of pairs needs no lock.
 */
#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string_view>

#include "support/ports.hpp"

namespace varrow::testing {
namespace {

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test process. send() may take only part of the data, hence the loop.
    const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(std::uint16_t target_port) : target_port_(target_port) {
  auto listener = listen_on_loopback();
  listener_ = std::move(listener.socket);
  port_ = listener.port;
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!wake_) throw std::runtime_error("eventfd");
  // Started last, since run() polls the listener and the eventfd from its first round.
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  // An eventfd takes writes of eight bytes, so the type matters here.
  const std::uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
  thread_.join();
  for (std::size_t i = pairs_.size(); i > 0; --i) close_pair(i - 1);
}

void TcpProxy::refuse() {
  // Set before close_now_: the other way round, a client accepted between the two stores would be
  // connected and outlive the call.
  refusing_ = true;
  close_now_ = true;
}

void TcpProxy::open() { refusing_ = false; }

void TcpProxy::drop_after(std::string needle) {
  std::lock_guard lock(mutex_);
  needle_ = std::move(needle);
}

void TcpProxy::close_pair(std::size_t index) {
  ::close(pairs_[index].client);
  ::close(pairs_[index].server);
  pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TcpProxy::run() {
  std::array<char, 65536> buffer{};
  for (;;) {
    if (close_now_.exchange(false)) {
      for (std::size_t i = pairs_.size(); i > 0; --i) close_pair(i - 1);
    }
    std::vector<pollfd> watched{{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    for (const Pair& pair : pairs_) {
      watched.push_back({pair.client, POLLIN, 0});
      watched.push_back({pair.server, POLLIN, 0});
    }
    // refuse() does not write to the eventfd, so the 20 ms timeout bounds how long an idle proxy
    // takes to notice it.
    if (::poll(watched.data(), watched.size(), 20) < 0) continue;
    if (watched[0].revents != 0) return;
    if (watched[1].revents & POLLIN) {
      const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int server = refusing_ ? -1 : connect_to(target_port_);
        if (server < 0) {
          ::close(client);
        } else {
          pairs_.push_back({client, server});
        }
      }
    }
    // Backwards, so that closing a pair leaves the indexes still to visit alone.
    for (std::size_t i = pairs_.size(); i > 0; --i) {
      const std::size_t index = i - 1;
      const std::size_t slot = 2 + 2 * index;
      // With one pair watched there are 4 entries; a pair accepted now has index 1 and slot 4,
      // past the end, and waits for the next round.
      if (slot + 1 >= watched.size()) continue;  // accepted during this round
      const Pair pair = pairs_[index];
      bool closed = false;
      for (int side = 0; side < 2 && !closed; ++side) {
        if (watched[slot + side].revents == 0) continue;
        const int from = side == 0 ? pair.client : pair.server;
        const int to = side == 0 ? pair.server : pair.client;
        const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          close_pair(index);
          closed = true;
          break;
        }
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        bool drop = false;
        if (side == 0) {
          std::lock_guard lock(mutex_);
          // The text is looked for within one recv() result, so one split over two reads does not
          // match. Clearing it makes the drop happen once per drop_after().
          if (!needle_.empty() && chunk.find(needle_) != std::string_view::npos) {
            needle_.clear();
            drop = true;
          }
        }
        if (!write_all(to, chunk.data(), chunk.size()) || drop) {
          if (drop) {
            // The server has the whole chunk; give it a moment to act on it
            // before the connection goes, as a network that fails on the way
            // back would.
            ::usleep(100'000);
            ++drops_;
          }
          close_pair(index);
          closed = true;
        }
      }
    }
  }
}

}  // namespace varrow::testing
