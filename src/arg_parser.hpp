#pragma once

#include <string>
#include <variant>

namespace varrow {

struct Opts {
  std::string config_file = "/etc/vrow/config.yml";
};

// What the command line asks for: run with `Opts`, or end at once with
// `exit_status` after `output` (on standard output for help and version, on
// standard error for a usage error).
struct CommandLineExit {
  int exit_status;
  std::string output;
};

std::variant<Opts, CommandLineExit> parse_command_line(int argc, const char* const* argv);

}  // namespace varrow
