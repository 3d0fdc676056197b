#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/console_writer.hpp"
#include "platform/unique_fd.hpp"

using varrow::log::ConsoleWriter;

namespace {

// A pipe whose read end is drained into a string by a thread of its own,
// from the moment `start_reading` is called until the write end is closed.
class PipeReader {
 public:
  PipeReader() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe(fds), 0);
    read_end_.reset(fds[0]);
    write_end_.reset(fds[1]);
  }
  ~PipeReader() {
    write_end_.reset();
    if (reader_.joinable()) reader_.join();
  }
  int write_end() const { return write_end_.get(); }
  void start_reading() {
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(read_end_.get(), buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    });
  }
  // Everything written, once the write end is closed.
  std::string finish() {
    write_end_.reset();
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  varrow::UniqueFd read_end_;
  varrow::UniqueFd write_end_;
  std::thread reader_;
  std::string text_;
};

// Record `seq` of thread `thread`: two physical lines that must stay together.
std::string record(int thread, int seq) { return fmt::format("t{} {}\n\tmore of t{} {}\n", thread, seq, thread, seq); }

// Checks that `text` is made of whole records only, and that each of `threads`
// threads' `per_thread` records came once, in the order they were written.
void expect_whole_and_ordered(const std::string& text, int threads, int per_thread) {
  std::vector<int> next(static_cast<std::size_t>(threads), 0);
  std::istringstream in(text);
  std::string first, second;
  int records = 0;
  while (std::getline(in, first)) {
    ASSERT_TRUE(std::getline(in, second)) << "a record cut after: " << first;
    int thread = -1, seq = -1;
    ASSERT_EQ(std::sscanf(first.c_str(), "t%d %d", &thread, &seq), 2) << first;
    ASSERT_EQ(second, fmt::format("\tmore of t{} {}", thread, seq)) << "lines of two records mixed";
    ASSERT_TRUE(thread >= 0 && thread < threads) << first;
    ASSERT_EQ(seq, next[static_cast<std::size_t>(thread)]) << "out of order or lost in thread " << thread;
    ++next[static_cast<std::size_t>(thread)];
    ++records;
  }
  EXPECT_EQ(records, threads * per_thread);
}

}  // namespace

TEST(ConsoleWriter, ManyThreadsThroughASmallQueueKeepEveryRecordWholeAndInOrderAlsoWhenGivenInParts) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  PipeReader pipe;
  pipe.start_reading();
  {
    // A queue of a few records only: callers wait for room again and again.
    ConsoleWriter writer(pipe.write_end(), 256);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string text = record(t, i);
          if (i % 2 == 0) {
            writer.write(text);
          } else {
            // Given in parts, a record must still arrive whole: the cut falls
            // inside its first line and between its two lines.
            const std::string_view v = text;
            const auto line_end = v.find('\n') + 1;
            writer.write({v.substr(0, 2), v.substr(2, line_end - 2), v.substr(line_end)});
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }  // the writer's end writes what is still queued
  expect_whole_and_ordered(pipe.finish(), kThreads, kPerThread);
}

TEST(ConsoleWriter, AFullQueueMakesTheCallerWaitInsteadOfDropping) {
  constexpr int kRecords = 4000;  // far more than the pipe and the queue hold together
  PipeReader pipe;
  ConsoleWriter writer(pipe.write_end(), 4096);
  std::atomic<int> handed_over{0};
  std::thread caller([&] {
    for (int i = 0; i < kRecords; ++i) {
      writer.write(record(0, i));
      handed_over.fetch_add(1);
    }
  });
  // Nobody reads yet: once the pipe and the queue are full the caller is held.
  int before = -1;
  for (int stable = 0; stable < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = handed_over.load();
    stable = now == before ? stable + 1 : 0;
    before = now;
  }
  EXPECT_LT(before, kRecords);
  EXPECT_GT(before, 0);
  pipe.start_reading();
  caller.join();
  writer.flush();
  expect_whole_and_ordered(pipe.finish(), 1, kRecords);
}

TEST(ConsoleWriter, AnUnwritableDescriptorLosesLinesButNeverHoldsTheCaller) {
  std::signal(SIGPIPE, SIG_IGN);  // as the service does
  struct Case {
    const char* name;
    std::function<int()> open;  // a descriptor that fails every write
  };
  const Case cases[] = {
      {"closed",
       [] {
         int fd = ::dup(STDERR_FILENO);
         ::close(fd);
         return fd;
       }},
      {"full disk", [] { return ::open("/dev/full", O_WRONLY); }},
      {"reader gone",
       [] {
         int fds[2];
         EXPECT_EQ(::pipe(fds), 0);
         ::close(fds[0]);
         return fds[1];
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeReader pipe;  // first, so that it takes no number the case closes
    const int fd = c.open();
    ASSERT_GE(fd, 0);
    ConsoleWriter writer(fd, 1024);
    for (int i = 0; i < 2000; ++i) writer.write(record(0, i));
    writer.flush();
    // Once the descriptor is writable again, later lines arrive.
    pipe.start_reading();
    ASSERT_EQ(::dup2(pipe.write_end(), fd), fd);
    writer.write(record(1, 0));
    writer.flush();
    ::close(fd);
    EXPECT_EQ(pipe.finish(), record(1, 0));
  }
}
