/*
 * Replaces the configured password with the content of password_file, or does nothing when no such
 * file is named.
 */
#include "config/password_file.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "config/file_text.hpp"

namespace varrow::config {
namespace {

// Far beyond any password; a larger file is the wrong file.
constexpr std::size_t kMaxPasswordFileBytes = 4096;

}  // namespace

Result<void, std::string> read_password_file(DbConfig& db) {
  if (db.password_file.empty()) return {};
  auto failure = [&](std::string_view reason) { return fmt::format("{}: {}", db.password_file, reason); };

  auto read = read_file(db.password_file, kMaxPasswordFileBytes);
  if (!read) {
    if (read.error().kind == FileError::Kind::TooLarge) {
      return failure(fmt::format("larger than {} bytes", kMaxPasswordFileBytes));
    }
    return failure(std::strerror(read.error().os_error));
  }
  std::string content = std::move(*read);
  // The order matters: "abc\r\n" loses the line feed, then the carriage return, and becomes "abc".
  // Only one break goes, so "abc\n\n" keeps a line feed as part of the password.
  if (content.ends_with('\n')) content.pop_back();
  if (content.ends_with('\r')) content.pop_back();
  if (content.find('\0') != std::string::npos) return failure("holds a NUL byte");
  // Assigned only after the checks have passed, so a failure leaves the earlier password in place.
  db.password = std::move(content);
  return {};
}

}  // namespace varrow::config
