#pragma once

// The Prometheus text exposition format, version 0.0.4.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/instruments.hpp"

namespace varrow::metrics {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes metric families one after the other: each family's HELP and TYPE
// lines, then its samples. Names and label names are the caller's constants;
// label values and help texts are escaped.
class ExpositionWriter {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, Labels labels, double value);
  void sample(std::string_view name, Labels labels, std::uint64_t value);
  void sample(std::string_view name, Labels labels, std::int64_t value);
  // A whole histogram family of one series.
  void histogram(std::string_view name, std::string_view help, const Histogram& histogram);

  std::string take() && { return std::move(text_); }

 private:
  void series(std::string_view name, Labels labels);
  std::string text_;
};

// Every number of the service and of the process, as one exposition.
std::string render_service_metrics();

// Families whose series are known only at start-up (the tokens by name) are
// written by their owner, handed the writer at each scrape after the
// service's own. The source must be safe to call from any thread; nullptr
// removes it.
void set_access_source(std::function<void(ExpositionWriter&)> source);

}  // namespace varrow::metrics
