#include "config/password_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace varrow::config {
namespace {

// Far beyond any password; a larger file is the wrong file.
constexpr std::size_t kMaxPasswordFileBytes = 4096;

}  // namespace

Result<void, std::string> read_password_file(DbConfig& db) {
  if (db.password_file.empty()) return {};
  auto failure = [&](std::string_view reason) { return fmt::format("{}: {}", db.password_file, reason); };

  const int fd = ::open(db.password_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(std::strerror(errno));
  std::string content;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return failure(std::strerror(error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kMaxPasswordFileBytes) {
      ::close(fd);
      return failure(fmt::format("larger than {} bytes", kMaxPasswordFileBytes));
    }
  }
  ::close(fd);
  if (content.ends_with('\n')) content.pop_back();
  if (content.ends_with('\r')) content.pop_back();
  if (content.find('\0') != std::string::npos) return failure("holds a NUL byte");
  db.password = std::move(content);
  return {};
}

}  // namespace varrow::config
