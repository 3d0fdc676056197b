#pragma once

#include <string>

#include "config/db.hpp"
#include "model/result.hpp"

namespace varrow::config {

// When `db.password_file` is set, replaces `db.password` with the file's
// content less one trailing line break, so that the password need not sit in
// the configuration file or the environment. The error names the file and
// the reason, never any part of its content.
Result<void, std::string> read_password_file(DbConfig& db);

}  // namespace varrow::config
