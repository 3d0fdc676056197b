/*
 * Checks metrics text in two ways. The parser walks the lines once, remembering which families
 * have had their HELP and TYPE lines, and admits a sample only when its family is in both sets.
 * The other check hands the text to promtool through temporary files and turns its exit status and
 * output into one string.
 */
#include "support/exposition.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <unistd.h>

namespace varrow::testing {
namespace {

// The family a sample belongs to: histogram series carry a suffix.
std::string family_of(const std::string& name, const std::set<std::string>& families) {
  // The full name is tried first, so a family whose own name ends in _count is found unstripped.
  // Otherwise x_bucket loses its 7-character suffix and matches x if that is known.
  if (families.contains(name)) return name;
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s = suffix;
    if (name.size() > s.size() && name.ends_with(s)) {
      std::string base = name.substr(0, name.size() - s.size());
      if (families.contains(base)) return base;
    }
  }
  return {};
}

}  // namespace

std::map<std::string, double> parse_exposition(const std::string& text) {
  std::map<std::string, double> samples;
  std::set<std::string> helped, typed;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line.starts_with("# HELP ")) {
      // The prefix is 7 characters long. In "# HELP up Shows" the next space is at 9, so substr(7,
      // 2) gives "up".
      helped.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      typed.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.starts_with('#')) continue;
    // The last space separates the value, because label values may contain spaces themselves.
    const auto space = line.rfind(' ');
    if (space == std::string::npos) throw std::runtime_error("not a sample: " + line);
    const std::string series = line.substr(0, space);
    const std::string name = series.substr(0, series.find('{'));
    if (family_of(name, helped).empty() || family_of(name, typed).empty()) {
      throw std::runtime_error("sample without HELP and TYPE: " + line);
    }
    std::size_t used = 0;
    const double value = std::stod(line.substr(space + 1), &used);
    // stod stops quietly at the first character it cannot use, so "1.5x" is caught only by
    // comparing lengths.
    if (used != line.size() - space - 1) throw std::runtime_error("not a number: " + line);
    if (!samples.emplace(series, value).second) throw std::runtime_error("series given twice: " + series);
  }
  return samples;
}

std::string promtool_problems(const std::string& text) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto input = dir / fmt::format("varrow-metrics-{}.txt", ::getpid());
  const auto output = dir / fmt::format("varrow-promtool-{}.txt", ::getpid());
  std::ofstream(input) << text;
  const std::string command = fmt::format("promtool check metrics < '{}' > '{}' 2>&1", input.string(), output.string());
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(input);
  std::filesystem::remove(output);
  // A failure without output still needs a non-empty answer, since an empty string means no
  // problem.
  if (status != 0 && said.empty()) return fmt::format("promtool failed with status {}", status);
  return status == 0 ? std::string() : said;
}

}  // namespace varrow::testing
