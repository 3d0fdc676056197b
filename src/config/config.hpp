#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/admin.hpp"
#include "config/api.hpp"
#include "config/auth.hpp"
#include "config/db.hpp"
#include "config/http_adapter.hpp"
#include "config/nats.hpp"
#include "config/pipeline.hpp"
#include "config/retention.hpp"
#include "config/syslog.hpp"
#include "config/tls.hpp"
#include "model/result.hpp"

namespace varrow::config {

std::string default_host();  // "localhost"

struct Config {
  NatsConfig nats;
  DbConfig db;
  ApiConfig api;
  HttpAdapterConfig http_adapter;
  PipelineConfig pipeline;
  AdminConfig admin;
  RetentionConfig retention;
  // Absent (the default): no syslog listener.
  std::optional<SyslogConfig> syslog;
  AuthConfig auth;
  TlsConfig tls;

  // A variable of the environment by name; nothing when it is not set.
  using Environment = std::function<std::optional<std::string>(const std::string& name)>;
  // The process's own environment.
  static std::optional<std::string> process_environment(const std::string& name);

  // Every section at its defaults.
  static Config defaults();

  // Never fails: a file that cannot be opened, read or parsed gives
  // Config::defaults() and one Warn line (target varrow::config) saying why.
  // Then every setting named by a variable VARROW_<SECTION>_<KEY> of `env`
  // (upper case: VARROW_DB_PASSWORD, VARROW_HTTP_ADAPTER_PORT) takes that
  // variable's text as if it were the key's plain scalar in the file; a value
  // the key refuses leaves the key as it was, with one Warn line naming the
  // variable.
  static Config parse_file(const std::string& path, const Environment& env = process_environment);

  // The YAML reading alone; the error is the reader's description of the fault.
  static Result<Config, std::string> parse_text(const std::string& text);
  // The same with the overrides of `env`; their warnings are added to `warnings`.
  static Result<Config, std::string> parse_text(const std::string& text, const Environment& env,
                                                std::vector<std::string>& warnings);

  bool operator==(const Config&) const = default;
};

// A section with every key at its default, read from an empty mapping.
template <class Section>
Section generate_default_sub_config();

}  // namespace varrow::config
