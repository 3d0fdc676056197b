/*
 * Turns argv into either the options to run with or a finished exit, and prints nothing itself.
 */
#include "arg_parser.hpp"

#include <CLI/CLI.hpp>

namespace varrow {

std::variant<Opts, CommandLineExit> parse_command_line(int argc, const char* const* argv) {
  Opts opts;
  CLI::App app{"", "Varrow"};
  app.set_version_flag("-V,--version", "Varrow 0.8.0");
  // Giving the option twice ends in the usage error below.
  app.add_option("-c,--config-file", opts.config_file)
      ->option_text("config-file")
      ->default_str(opts.config_file)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // Help and version derive from ParseError, so their handlers must come first or they would exit
  // with 1.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return CommandLineExit{0, app.help()};
  } catch (const CLI::CallForVersion& v) {
    return CommandLineExit{0, std::string(v.what()) + "\n"};
  } catch (const CLI::ParseError& e) {
    return CommandLineExit{1, std::string(e.what()) + "\n" + "Run with --help for more information.\n"};
  }
  return opts;
}

}  // namespace varrow
