/*
 * Checks the logger from the layout of one line up to the end of the process. Some tests build a
 * Logger of their own and read its output back through a pipe put in place of standard output; the
 * facade test goes through the sink installed for the whole process instead. Lines are written by
 * another thread, so a test flushes before it reads. Standard output, the time zone and the
 * installed sink belong to the process, so tests restore what they change or run in a child
 * process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log/logger.hpp"
#include "platform/fatal.hpp"
#include "platform/unique_fd.hpp"
#include "support/log_capture.hpp"

using varrow::log::Logger;
namespace vlog = varrow::log;

namespace {

// Raised by the formatter of Counted below, so a test can tell a record that was formatted and
// thrown away from one that was never formatted.
int formatted = 0;
struct Counted {};

// Redirects standard output into a pipe for the life of the object.
class CapturedStdout {
 public:
  // The member initialiser duplicates standard output before the body replaces it; the other way
  // round, the pipe itself would be saved.
  CapturedStdout() : saved_(::dup(STDOUT_FILENO)) {
    int fds[2] = {-1, -1};
    // Non-blocking, because standard output keeps the write end open: a blocking read of the empty
    // pipe would wait for ever instead of ending the loop in drain.
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    read_end_.reset(fds[0]);
    write_end_.reset(fds[1]);
    ::dup2(write_end_.get(), STDOUT_FILENO);
  }
  // Runs before the members close their descriptors, so standard output is back in place by the
  // time the pipe goes away.
  ~CapturedStdout() { ::dup2(saved_.get(), STDOUT_FILENO); }
  // Returns what the pipe holds now, stopping at the first read that finds it empty. Flush the
  // logger first, or lines still queued are missed.
  std::string drain() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read_end_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  varrow::UniqueFd saved_;
  varrow::UniqueFd read_end_;
  varrow::UniqueFd write_end_;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted&, fmt::format_context& ctx) const {
    ++formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

TEST(Logger, LineLayout) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 121 and 2 stand for March 2021.
  t.tm_year = 2021 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 17;
  t.tm_min = 5;
  t.tm_sec = 9;
  struct Case {
    vlog::Level level;
    const char* target;
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {vlog::Level::Info, "varrow", "Starting app", "2021-03-04 17:05:09 [INFO] [varrow] - Starting app\n"},
      {vlog::Level::Warn, "varrow::config", "Failed opening config file: \n\tx\n\tUsing default config.",
       "2021-03-04 17:05:09 [WARN] [varrow::config] - Failed opening config file: \n\tx\n\tUsing default config.\n"},
      {vlog::Level::Error, "varrow::api", "e", "2021-03-04 17:05:09 [ERROR] [varrow::api] - e\n"},
      {vlog::Level::Debug, "t", "d", "2021-03-04 17:05:09 [DEBUG] [t] - d\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Logger::format_line(t, vlog::Record{c.level, c.target, c.message, {}}), c.line);
  }
}

TEST(Logger, WritesWholeLinesInTheLocalZoneAndDropsTrace) {
  const char* old_tz = std::getenv("TZ");
  // Copied, since setenv may invalidate the pointer getenv returned. After that old_tz only tells
  // whether TZ was set at all, so that an unset variable is unset again.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "<+02>-2", 1);
  ::tzset();
  Logger logger;
  std::string out;
  {
    CapturedStdout captured;
    std::time_t before = std::time(nullptr);
    logger.log(vlog::Record{vlog::Level::Info, "varrow", "zone", {}});
    logger.log(vlog::Record{vlog::Level::Trace, "varrow", "never", {}});
    logger.flush();
    out = captured.drain();
    // The printed hour is UTC + 2.
    std::tm utc{};
    ::gmtime_r(&before, &utc);
    // The date and a space take the first 11 characters, so the hour is at 11 and 12.
    int hour = std::stoi(out.substr(11, 2));
    // The time was read before logging, so the hour may turn in between; the second comparison
    // allows for that. The remainder handles midnight: 23 UTC gives 25 % 24 = 1.
    EXPECT_TRUE(hour == (utc.tm_hour + 2) % 24 || hour == (utc.tm_hour + 3) % 24) << out;
  }
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  // The whole output has to match, so a Trace line before or after this one would fail here.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] \[varrow\] - zone\n)")))
      << out;
}

TEST(Logger, ConcurrentMultiLineRecordsNeverInterleave) {
  Logger logger;
  CapturedStdout captured;
  std::string out;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      std::string message = fmt::format("first {}\n\tsecond {}\n\tthird {}", t, t, t);
      for (int i = 0; i < 50; ++i) logger.log(vlog::Record{vlog::Level::Warn, "varrow", message, {}});
    });
  }
  for (auto& th : threads) th.join();
  // Nothing reads the pipe until now. The 200 records of 65 bytes make 13000 bytes, which fits in
  // a pipe of the usual Linux size.
  logger.flush();
  out = captured.drain();
  // The back-references tie the second and third line to the thread digit of the first, so lines
  // of two threads mixed together do not match.
  std::regex record(R"([0-9: -]{19} \[WARN\] \[varrow\] - first (\d)\n\tsecond \1\n\tthird \1\n)");
  std::size_t count = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), record); it != std::sregex_iterator(); ++it) {
    // All records have the same length, so match number n must start at n times that length: the
    // third at 130. Stray bytes between records would shift it.
    EXPECT_EQ(it->position(), static_cast<std::ptrdiff_t>(count * it->length()));
    ++count;
  }
  EXPECT_EQ(count, 200u);
}

TEST(LogFacade, RecordsAboveTheMaximumLevelAreNeverFormatted) {
  auto& capture = varrow::testing::LogCapture::instance();  // installed with the service's level, Info
  capture.clear();
  formatted = 0;
  vlog::debug("varrow", "{}", Counted{});
  vlog::trace("varrow", "{}", Counted{});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(capture.records().empty());
  vlog::info("varrow", "{}", Counted{});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "counted");
  // A second sink cannot be installed.
  EXPECT_FALSE(Logger::init());
}

namespace {

// Logs from several threads through the installed console logger with
// standard output going to `path`, then leaves the process the way `leave`
// does. Runs in a child process of a death test.
void log_then_leave(const std::string& path, int threads, int per_thread, const std::function<void()>& leave) {
  std::fflush(stdout);  // what the test framework printed stays out of the file
  // There is no O_CREAT, so the file must exist already. Truncating it lets each case count its
  // own lines only.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  // A status that no case expects, so a sink that could not be installed shows up as a wrong exit
  // code.
  if (!Logger::init()) std::_Exit(3);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, per_thread] {
      for (int i = 0; i < per_thread; ++i) vlog::info("varrow", "thread {} line {}", t, i);
    });
  }
  // Joined first, so that "last line" really is the last record handed over.
  for (auto& w : workers) w.join();
  vlog::warn("varrow", "last line");
  // No flush before this: that the queued lines still come out is what the test checks.
  leave();
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// Lines are written by a thread of the logger's own: whatever way the process
// ends, every line logged before is on standard output first.
TEST(Logger, EveryLineIsWrittenBeforeTheProcessEnds) {
  // The child runs this test alone in a new process, so no other sink is
  // installed there; it finds the parent's file through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::string path;
  // The child runs this body from the top again. With the variable inherited it takes the parent's
  // file; a file of its own would leave the parent reading an empty one.
  if (const char* inherited = std::getenv("VARROW_TEST_LOGGER_EXIT_FILE")) {
    path = inherited;
  } else {
    char name[] = "/tmp/varrow-logger-exit.XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path = name;
    ::setenv("VARROW_TEST_LOGGER_EXIT_FILE", name, 1);
  }
  struct Case {
    const char* name;
    std::function<void()> leave;
    int status;
    const char* stderr_text;
  };
  const Case cases[] = {
      {"fatal error", [] { varrow::fatal("Invariant should hold", "it did not"); }, 101,
       "Invariant should hold: it did not"},
      {"return from main", [] { std::exit(0); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(log_then_leave(path, kThreads, kPerThread, c.leave), ::testing::ExitedWithCode(c.status),
                c.stderr_text);
    const auto lines = lines_of(path);
    // 4 threads of 5000 lines and the last line make 20001.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
    EXPECT_NE(lines.back().find("[WARN] [varrow] - last line"), std::string::npos) << lines.back();
    // The threads may mix in the file in any way, so order is checked for each thread apart.
    std::vector<int> next(kThreads, 0);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      int t = -1, n = -1;
      const auto at = lines[i].find("] - thread ");
      ASSERT_NE(at, std::string::npos) << lines[i];
      ASSERT_EQ(std::sscanf(lines[i].c_str() + at, "] - thread %d line %d", &t, &n), 2) << lines[i];
      ASSERT_EQ(n, next[static_cast<std::size_t>(t)]++) << lines[i];
    }
  }
  ::unsetenv("VARROW_TEST_LOGGER_EXIT_FILE");
  ::unlink(path.c_str());
}
