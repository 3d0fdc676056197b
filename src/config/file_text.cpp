/*
 * Reads a whole file into a string through POSIX calls, giving up with errno, or with TooLarge as
 * soon as the limit is passed.
 */
#include "config/file_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.hpp"

namespace varrow::config {

Result<std::string, FileError> read_file(const std::string& path, std::size_t max_bytes) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return FileError{FileError::Kind::Open, errno};
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived; that is no failure, so try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError{FileError::Kind::Read, errno};
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // Checked after each append, so content overshoots the limit by at most one buffer. With a
    // limit of 4096, a file of 4096 bytes passes and one of 4097 is refused.
    if (content.size() > max_bytes) return FileError{FileError::Kind::TooLarge};
  }
  return content;
}

}  // namespace varrow::config
