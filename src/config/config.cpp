#include "config/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include "config/file_text.hpp"
#include "config/sections.hpp"
#include "config/yaml_fields.hpp"
#include "log/log.hpp"
#include "model/text.hpp"
#include "platform/fatal.hpp"

namespace varrow::config {
namespace {

constexpr const char* kTarget = "varrow::config";

template <class Section>
detail::FieldReader section_field(std::string_view key, Section& target, const detail::Overrides* overrides) {
  return {key, [key, &target, overrides](const YAML::Node* node) -> std::optional<std::string> {
            if (node == nullptr && overrides == nullptr) {
              target = generate_default_sub_config<Section>();
              return std::nullopt;
            }
            detail::SectionOverrides scope(overrides, key);
            // A missing section is an empty one, whose keys may still be overridden.
            return detail::read_section(node != nullptr ? *node : YAML::Node(YAML::NodeType::Map), target);
          }};
}

// A section that is off unless present, or unless a variable sets one of its keys.
template <class Section>
detail::FieldReader optional_section_field(std::string_view key, std::optional<Section>& target,
                                           const detail::Overrides* overrides) {
  return {key, [key, &target, overrides](const YAML::Node* node) -> std::optional<std::string> {
            detail::SectionOverrides scope(overrides, key);
            Section section;
            if (node == nullptr) {
              target.reset();
              if (overrides == nullptr) return std::nullopt;
              detail::OverrideProbe probe;
              if (auto failure = detail::read_section(YAML::Node(YAML::NodeType::Map), section)) return failure;
              if (probe.hit()) target = std::move(section);
              return std::nullopt;
            }
            if (auto failure = detail::read_section(*node, section)) return failure;
            target = std::move(section);
            return std::nullopt;
          }};
}

std::optional<std::string> read_config(const YAML::Node& node, Config& out, const detail::Overrides* overrides) {
  // The root's keys are sections, never overridden themselves.
  detail::SectionOverrides root(nullptr, {});
  const detail::FieldReader fields[] = {
      section_field("nats", out.nats, overrides),
      section_field("db", out.db, overrides),
      section_field("api", out.api, overrides),
      section_field("http_adapter", out.http_adapter, overrides),
      section_field("pipeline", out.pipeline, overrides),
      section_field("admin", out.admin, overrides),
      section_field("retention", out.retention, overrides),
      optional_section_field("syslog", out.syslog, overrides),
      section_field("auth", out.auth, overrides),
      section_field("tls", out.tls, overrides),
  };
  return detail::read_record(node, "Config", fields);
}

// Sees a document's events and keeps nothing.
class DocumentCounter final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The YAML reader turns the plain scalars "null", "Null", "NULL" and "~" into
// null nodes and forgets how they were written, so a text key could not take
// them as written like any other scalar. They are given back their text from
// the source, found at the node's position. An empty value is a null node
// too, positioned at whatever follows it, which is never such a word unless
// it is the next key (followed by ":"); those stay null.
//
// Aliases make the document a graph, which may even hold itself ("&a [*a]")
// or reach one container along many paths: each container is walked once,
// known by where it starts in the text.
using Walked = std::set<std::pair<int, int>>;

void restore_null_words(YAML::Node node, std::string_view source, Walked& walked) {
  if (node.IsNull()) {
    const YAML::Mark mark = node.Mark();
    if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source.size()) return;
    std::string_view rest = source.substr(static_cast<std::size_t>(mark.pos));
    for (std::string_view word : {"null", "Null", "NULL", "~"}) {
      if (!rest.starts_with(word)) continue;
      std::string_view after = rest.substr(word.size());
      const auto next = after.find_first_not_of(" \t");
      if (next != std::string_view::npos && after[next] == ':') return;
      if (next == 0 && std::string_view(",]}#\r\n").find(after[0]) == std::string_view::npos) return;
      node = std::string(word);
      return;
    }
    return;
  }
  if (!node.IsMap() && !node.IsSequence()) return;
  if (!walked.emplace(node.Mark().pos, static_cast<int>(node.Type())).second) return;
  if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) restore_null_words(it->second, source, walked);
  } else {
    for (auto it = node.begin(); it != node.end(); ++it) restore_null_words(*it, source, walked);
  }
}

// The characters a YAML stream may hold (YAML 1.2, c-printable).
bool printable(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
}

// The YAML library takes some characters a YAML stream may not hold (0x04
// among them) for the end of its input, and then names places past the text,
// or reads on with them inside values; they are refused first, where they stand.
std::optional<std::string> unprintable_character(std::string_view text) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t length = text::decode_code_point(text, i, c);
    if (length == 0 || !printable(c)) {
      const std::string what =
          length == 0 ? fmt::format("byte 0x{:02X} that is not UTF-8", static_cast<unsigned char>(text[i]))
                      : fmt::format("character U+{:04X} that YAML does not allow", static_cast<unsigned>(c));
      return fmt::format("{} at line {} column {}", what, line, i - line_start + 1);
    }
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    }
    i += length;
  }
  return std::nullopt;
}

// The YAML library's failure at its own position, where that lies inside
// the text. At the end of the text the library reads a sentinel character of
// its own: it then names that character, unprintable, and a place past the
// end, which is told here as the end of the text.
std::string yaml_failure(std::string_view text, const YAML::Exception& e) {
  std::string description;
  for (char c : e.msg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(description), "\\x{:02X}", static_cast<unsigned char>(c));
    } else {
      description += c;
    }
  }
  if (e.mark.is_null()) return description;
  const std::size_t last_break = text.rfind('\n');
  const std::size_t end_line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  const std::size_t end_column = text.size() - (last_break == std::string_view::npos ? 0 : last_break + 1) + 1;
  std::size_t line = static_cast<std::size_t>(e.mark.line) + 1;
  std::size_t column = static_cast<std::size_t>(e.mark.column) + 1;
  if (line > end_line || (line == end_line && column > end_column)) {
    line = end_line;
    column = end_column;
  }
  return fmt::format("{} at line {} column {}", description, line, column);
}

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

}  // namespace

std::string default_host() { return "localhost"; }

template <class Section>
Section generate_default_sub_config() {
  Section section;
  if (auto failure = detail::read_section(YAML::Node(YAML::NodeType::Map), section)) {
    fatal("parsing empty map results in using default values", *failure);
  }
  return section;
}

template NatsConfig generate_default_sub_config<NatsConfig>();
template DbConfig generate_default_sub_config<DbConfig>();
template ApiConfig generate_default_sub_config<ApiConfig>();
template HttpAdapterConfig generate_default_sub_config<HttpAdapterConfig>();
template PipelineConfig generate_default_sub_config<PipelineConfig>();
template AdminConfig generate_default_sub_config<AdminConfig>();
template RetentionConfig generate_default_sub_config<RetentionConfig>();
template AuthConfig generate_default_sub_config<AuthConfig>();
template TlsConfig generate_default_sub_config<TlsConfig>();

std::optional<std::string> Config::process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Config Config::defaults() {
  return Config{generate_default_sub_config<NatsConfig>(),      generate_default_sub_config<DbConfig>(),
                generate_default_sub_config<ApiConfig>(),       generate_default_sub_config<HttpAdapterConfig>(),
                generate_default_sub_config<PipelineConfig>(),  generate_default_sub_config<AdminConfig>(),
                generate_default_sub_config<RetentionConfig>(), std::nullopt,
                generate_default_sub_config<AuthConfig>(),      generate_default_sub_config<TlsConfig>()};
}

Result<Config, std::string> Config::parse_text(const std::string& text) {
  std::vector<std::string> no_warnings;
  return parse_text(text, nullptr, no_warnings);
}

Result<Config, std::string> Config::parse_text(const std::string& text, const Environment& env,
                                               std::vector<std::string>& warnings) {
  if (auto unprintable = unprintable_character(text)) return *unprintable;
  YAML::Node document;
  try {
    // Count the documents first, looking at two at most: the library's own
    // LoadAll never ends on some malformed input (a lone ",").
    std::istringstream stream(text);
    YAML::Parser parser(stream);
    DocumentCounter counter;
    int documents = 0;
    while (documents < 2 && parser.HandleNextDocument(counter)) ++documents;
    if (documents == 0) return std::string("EOF while parsing a value");
    if (documents > 1) {
      return std::string("deserializing from YAML containing more than one document is not supported");
    }
    document = YAML::Load(text);
    Walked walked;
    restore_null_words(document, text, walked);
  } catch (const YAML::Exception& e) {
    return yaml_failure(text, e);
  }
  Config config;
  const detail::Overrides overrides{env, &warnings};
  if (auto failure = read_config(document, config, env ? &overrides : nullptr)) return *failure;
  return config;
}

Config Config::parse_file(const std::string& path, const Environment& env) {
  std::vector<std::string> warnings;
  // The defaults that replace a file that cannot be used still take the
  // environment's overrides: they are read from an empty mapping.
  auto warn = [&](std::string_view first, std::string_view description) {
    log::warn(kTarget, "{}\n\t{}\n\tUsing default config.", first, description);
    auto defaults = parse_text("{}", env, warnings);
    return defaults ? std::move(*defaults) : Config::defaults();
  };
  auto read = [&]() -> Config {
    auto content = read_file(path);
    if (!content) {
      const int error = content.error().os_error;
      if (content.error().kind == FileError::Kind::Open) return warn("Failed opening config file: ", os_error(error));
      return warn("Failed reading from file: ",
                  fmt::format("Os {{ code: {}, message: \"{}\" }}", error, std::strerror(error)));
    }
    const std::string& text = *content;
    if (!text::is_utf8(text)) {
      return warn("Failed reading from file: ",
                  "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }");
    }

    auto parsed = parse_text(text, env, warnings);
    if (!parsed) {
      warnings.clear();  // the defaults are read again, with their own
      return warn("Failed parsing config file content: ", parsed.error());
    }
    return std::move(*parsed);
  };
  Config config = read();
  for (const auto& warning : warnings) log::warn(kTarget, "{}", warning);
  return config;
}

}  // namespace varrow::config
