#include "log/console_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace varrow::log {
namespace {

// After the first line of a quiet spell the writer waits this long, or for
// this many bytes, before it writes: under load one write(2) then carries a
// burst of lines instead of one, and a caller wakes the writer once per burst.
constexpr auto kGatherTime = std::chrono::milliseconds(1);
constexpr std::size_t kGatherBytes = 32 * 1024;

// Writes all of `text` or gives up on the first hard error: an unwritable
// descriptor loses the text but never stops the service. A descriptor left
// non-blocking by whoever gave it is waited for; this thread may block.
void write_fully(int fd, std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

ConsoleWriter::ConsoleWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity), thread_([this] { run(); }) {}

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_writer_.notify_one();
  thread_.join();
}

void ConsoleWriter::write(std::string_view text) { queue({text}, text.size()); }

void ConsoleWriter::write(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const auto part : parts) size += part.size();
  queue(parts, size);
}

void ConsoleWriter::queue(std::initializer_list<std::string_view> parts, std::size_t size) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    while (!pending_.empty() && pending_.size() + size > capacity_) {
      // A full queue: the writer should not gather, and the caller waits for
      // room rather than dropping its line.
      urgent_ = true;
      wake_writer_.notify_one();
      ++callers_waiting_;
      progress_.wait(lock);
      --callers_waiting_;
    }
    const bool was_empty = pending_.empty();
    for (const auto part : parts) pending_.append(part);
    queued_ += size;
    if (writer_idle_ && was_empty) {
      wake = true;
    } else if (gathering_ && pending_.size() >= kGatherBytes) {
      gathering_ = false;  // one wake-up is enough
      wake = true;
    }
  }
  if (wake) wake_writer_.notify_one();
}

void ConsoleWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_;
  if (written_ >= target) return;
  urgent_ = true;
  wake_writer_.notify_one();
  ++callers_waiting_;
  progress_.wait(lock, [&] { return written_ >= target; });
  --callers_waiting_;
}

void ConsoleWriter::run() {
  std::string out;
  std::unique_lock lock(mutex_);
  for (;;) {
    writer_idle_ = true;
    wake_writer_.wait(lock, [&] { return !pending_.empty() || stopping_; });
    writer_idle_ = false;
    if (pending_.empty()) return;  // stopping, and everything is written
    if (!urgent_ && !stopping_ && pending_.size() < kGatherBytes) {
      gathering_ = true;
      wake_writer_.wait_for(lock, kGatherTime, [&] { return urgent_ || stopping_ || pending_.size() >= kGatherBytes; });
      gathering_ = false;
    }
    urgent_ = false;
    out.swap(pending_);  // both keep their capacity: no allocation in the steady state
    lock.unlock();
    write_fully(fd_, out);
    const std::size_t done = out.size();
    out.clear();
    lock.lock();
    written_ += done;
    if (callers_waiting_ > 0) progress_.notify_all();
  }
}

}  // namespace varrow::log
