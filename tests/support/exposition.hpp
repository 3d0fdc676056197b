#pragma once

#include <map>
#include <string>

namespace varrow::testing {

// The samples of a Prometheus text exposition by series, as written
// ("name{label=\"value\"}"). Throws std::runtime_error on a line that is not
// a comment, a blank or "series value", or on a sample whose family has no
// HELP and TYPE line before it.
std::map<std::string, double> parse_exposition(const std::string& text);

// Runs `promtool check metrics` on `text`; its output, or nothing when it
// found no problem.
std::string promtool_problems(const std::string& text);

}  // namespace varrow::testing
