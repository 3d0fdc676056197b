/*
 * Writes a last message straight to standard error, and for fatal errors flushes the log before it
 * and ends the process after it.
 */
#include "platform/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "log/log.hpp"

namespace varrow {
namespace {

void write_stderr(std::string_view expectation, std::string_view description) {
  std::string text(expectation);
  if (!description.empty()) {
    text.append(": ");
    text.append(description);
  }
  text.push_back('\n');
  std::string_view left = text;
  // A write may take only part of the text, so the rest is sent in further rounds; an error gives
  // up silently.
  while (!left.empty()) {
    ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
    if (n <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void fatal(std::string_view expectation, std::string_view description) {
  log::flush();
  write_stderr(expectation, description);
  std::_Exit(101);
}

void report_task_fault(std::string_view expectation, std::string_view description) {
  write_stderr(expectation, description);
}

}  // namespace varrow
