#pragma once

#include <string>

#include "config/api.hpp"
#include "config/db.hpp"
#include "config/http_adapter.hpp"
#include "config/nats.hpp"
#include "config/pipeline.hpp"
#include "result.hpp"

namespace varrow::config {

std::string default_host();  // "localhost"

struct Config {
  NatsConfig nats;
  DbConfig db;
  ApiConfig api;
  HttpAdapterConfig http_adapter;
  PipelineConfig pipeline;

  // Every section at its defaults.
  static Config defaults();

  // Never fails: a file that cannot be opened, read or parsed gives
  // Config::defaults() and one Warn line (target varrow::config) saying why.
  static Config parse_file(const std::string& path);

  // The YAML reading alone; the error is the reader's description of the fault.
  static Result<Config, std::string> parse_text(const std::string& text);

  bool operator==(const Config&) const = default;
};

// A section with every key at its default, read from an empty mapping.
template <class Section>
Section generate_default_sub_config();

}  // namespace varrow::config
