#pragma once

// Lines handed over by any thread, written to one file descriptor by a thread
// of the writer's own, many lines per write(2). A thread that logs formats its
// line and queues it; it never waits for the descriptor unless the queue is
// full.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace varrow::log {

class ConsoleWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 256 * 1024;

  // `capacity`: the bytes that may wait to be written; past it `write` waits
  // for room. A single text larger than that is taken once the queue is empty.
  explicit ConsoleWriter(int fd, std::size_t capacity = kDefaultCapacity);
  // Writes everything queued, then ends the thread.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues `text` whole: it reaches the descriptor in one piece, after every
  // text queued before it, from any thread. Waits while the queue is full;
  // never drops. A descriptor that cannot be written (closed, a vanished
  // reader, a full disk) loses the text, not the caller's time.
  void write(std::string_view text);
  // As write() of the parts joined, joined in the queue itself.
  void write(std::initializer_list<std::string_view> parts);

  // Returns once every text queued before the call has been written, or given
  // up on because the descriptor failed.
  void flush();

 private:
  void run();
  void queue(std::initializer_list<std::string_view> parts, std::size_t size);

  const int fd_;
  const std::size_t capacity_;

  std::mutex mutex_;  // guards every member below; never held across write(2)
  std::condition_variable wake_writer_;
  std::condition_variable progress_;  // room in the queue, or a flush done
  std::string pending_;
  std::uint64_t queued_ = 0;   // bytes ever queued
  std::uint64_t written_ = 0;  // bytes ever taken off the queue and written (or lost)
  bool writer_idle_ = false;   // waiting for a first line
  bool gathering_ = false;     // waiting a moment for more lines
  bool urgent_ = false;        // a caller waits: write without gathering
  bool stopping_ = false;
  std::size_t callers_waiting_ = 0;

  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace varrow::log
