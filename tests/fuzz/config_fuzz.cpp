// The configuration text, as Config::parse_file hands it on once it has read
// the file as UTF-8.
//
// Properties:
// - a failure has a description, and a position it names lies inside the text;
// - every text setting of an accepted configuration is UTF-8;
// - an accepted configuration written back as YAML reads again to the same
//   configuration (compared as written, so that a setting added later and
//   not yet written here cannot fail it).

#include <optional>
#include <string>

#include "config/config.hpp"
#include "model/text.hpp"
#include "property.hpp"

namespace {

using varrow::config::AckMode;
using varrow::config::Config;
using varrow::config::PartitionExpiry;
using varrow::fuzz::broken;

// Decodes one code point of well-formed UTF-8 at `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i++]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return cp;
}

// A double-quoted YAML scalar holding `value` exactly: everything outside
// printable ASCII escaped, so no reader can fold or normalise it.
void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp = next_code_point(value, i);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<unsigned>(cp));
    } else {
      fmt::format_to(std::back_inserter(out), "\\U{:08X}", static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

std::string written(const Config& c) {
  std::string out;
  auto text = [&](const char* key, const std::string& value) {
    fmt::format_to(std::back_inserter(out), "  {}: ", key);
    append_quoted(out, value);
    out += '\n';
  };
  auto port = [&](const char* key, std::uint16_t value) {
    fmt::format_to(std::back_inserter(out), "  {}: {}\n", key, value);
  };
  auto count = [&](const char* key, std::uint64_t value) {
    fmt::format_to(std::back_inserter(out), "  {}: {}\n", key, value);
  };
  out += "nats:\n";
  text("host", c.nats.host);
  port("port", c.nats.port);
  text("topic_prefix", c.nats.topic_prefix);
  out += "db:\n";
  text("host", c.db.host);
  port("port", c.db.port);
  text("database", c.db.database);
  text("username", c.db.username);
  text("password", c.db.password);
  text("password_file", c.db.password_file);
  count("operation_timeout_s", c.db.operation_timeout_s);
  out += "api:\n";
  text("host", c.api.host);
  port("port", c.api.port);
  text("ws_host", c.api.ws_host);
  port("ws_port", c.api.ws_port);
  count("query_timeout_s", c.api.query_timeout_s);
  if (c.api.db) {
    out += "  db:\n";
    const auto& db = *c.api.db;
    for (auto [key, value] : {std::pair{"host", &db.host},
                              {"database", &db.database},
                              {"username", &db.username},
                              {"password", &db.password},
                              {"password_file", &db.password_file}}) {
      fmt::format_to(std::back_inserter(out), "    {}: ", key);
      append_quoted(out, *value);
      out += '\n';
    }
    fmt::format_to(std::back_inserter(out), "    port: {}\n    operation_timeout_s: {}\n", db.port,
                   db.operation_timeout_s);
  }
  out += "http_adapter:\n";
  text("host", c.http_adapter.host);
  port("port", c.http_adapter.port);
  fmt::format_to(std::back_inserter(out), "  ack: {}\n", c.http_adapter.ack == AckMode::Stored ? "stored" : "accepted");
  count("ack_timeout_s", c.http_adapter.ack_timeout_s);
  count("max_decompressed_bytes", c.http_adapter.max_decompressed_bytes);
  out += "pipeline:\n";
  count("batch_max_requests", c.pipeline.batch_max_requests);
  count("batch_max_bytes", c.pipeline.batch_max_bytes);
  count("queue_max_bytes", c.pipeline.queue_max_bytes);
  count("stop_timeout_s", c.pipeline.stop_timeout_s);
  out += "admin:\n";
  text("host", c.admin.host);
  port("port", c.admin.port);
  out += "retention:\n";
  if (c.retention.max_age) {
    fmt::format_to(std::back_inserter(out), "  max_age: {}s\n", c.retention.max_age->count());
  } else {
    out += "  max_age: off\n";
  }
  count("partitions_ahead", c.retention.partitions_ahead);
  fmt::format_to(std::back_inserter(out), "  partition_expiry: {}\n",
                 c.retention.partition_expiry == PartitionExpiry::WholeDays ? "whole_days" : "exact");
  if (c.syslog) {
    out += "syslog:\n";
    text("host", c.syslog->host);
    if (c.syslog->tcp_port) port("tcp_port", *c.syslog->tcp_port);
    if (c.syslog->udp_port) port("udp_port", *c.syslog->udp_port);
    text("rfc3164_zone", c.syslog->rfc3164_zone);
    count("max_message_bytes", c.syslog->max_message_bytes);
  }
  return out;
}

// Digits at `i`, moving past them.
std::optional<std::size_t> digits(std::string_view s, std::size_t& i) {
  std::size_t start = i, value = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 12) {
    value = value * 10 + static_cast<std::size_t>(s[i++] - '0');
  }
  if (i == start) return std::nullopt;
  return value;
}

// The reader names a place only at the end of a failure, as
// " at line L column C"; the description before it may quote the text itself,
// "line" and digits included, so nothing but that ending is read. The YAML
// library points at the next byte, which at the end is just past the text.
void check_position(std::string_view input, std::string_view error) {
  const std::size_t at = error.rfind(" at line ");
  if (at == std::string_view::npos) return;
  std::size_t i = at + 9;
  auto line = digits(error, i);
  if (!line || error.substr(i, 8) != " column ") return;
  i += 8;
  auto column = digits(error, i);
  if (!column || i != error.size()) return;
  if (!varrow::fuzz::inside(input, *line, *column, /*past_end_ok=*/true)) {
    broken("failure \"{}\" names a place outside the text", error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = varrow::fuzz::bytes(data, size);
  // The file reader refuses what is not UTF-8 before the text is parsed.
  if (!varrow::text::is_utf8(input)) return 0;

  auto parsed = Config::parse_text(std::string(input));
  if (!parsed) {
    if (parsed.error().empty()) broken("failure without a description");
    check_position(input, parsed.error());
    return 0;
  }

  const Config& c = *parsed;
  for (const std::string* value :
       {&c.nats.host, &c.nats.topic_prefix, &c.db.host, &c.db.database, &c.db.username, &c.db.password,
        &c.db.password_file, &c.api.host, &c.api.ws_host, &c.http_adapter.host, &c.admin.host}) {
    if (!varrow::text::is_utf8(*value)) broken("a text setting that is not UTF-8");
  }
  const std::string text = written(c);
  auto again = Config::parse_text(text);
  if (!again) broken("written back as\n{}it fails: {}", text, again.error());
  if (const std::string twice = written(*again); twice != text) {
    broken("written back as\n{}it reads as\n{}", text, twice);
  }
  return 0;
}
