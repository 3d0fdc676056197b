/*
 * Reads the `api` section into ApiConfig through a table of field readers, each tied to one member
 * of `out`.
 */
#include "config/api.hpp"

#include "config/config.hpp"
#include "config/sections.hpp"
#include "config/yaml_fields.hpp"

namespace varrow::config::detail {
namespace {

constexpr std::array<Choice<FeedSource>, 2> kFeedSources{{{"local", FeedSource::Local}, {"nats", FeedSource::Nats}}};

}  // namespace

std::optional<std::string> read_section(const YAML::Node& node, ApiConfig& out) {
  // The range of query_timeout_s starts at 0 because 0 means no limit. `db` is read by the
  // DbConfig overload of read_section and holds nothing when the key is absent.
  const FieldReader fields[] = {
      text_field("host", out.host, default_host()),
      port_field("port", out.port, ApiConfig::default_port),
      text_field("ws_host", out.ws_host, default_host()),
      port_field("ws_port", out.ws_port, ApiConfig::default_ws_port),
      count_field("query_timeout_s", out.query_timeout_s, ApiConfig::default_query_timeout_s, 0, max_time_limit_s),
      choice_field("feed", out.feed, FeedSource::Local, kFeedSources),
      optional_record_field<DbConfig>("db", "api_db", out.db, &read_section),
  };
  return read_record(node, "ApiConfig", fields);
}

}  // namespace varrow::config::detail
