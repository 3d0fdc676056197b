/*
 * Reads the NATS section in two stages: first key by key, then as a whole. The key stage is a
 * table for read_record, in which queue_group_field and name_field wrap the plain text reader with
 * a check on the characters, and the optional jetstream mapping is handed to read_jetstream. Once
 * the keys are in place, read_section checks the rules that span several of them: one way to
 * authenticate, and file settings that need each other. The first failure ends the reading and its
 * text is returned.
 */
#include "config/nats.hpp"

#include <array>

#include "config/config.hpp"
#include "config/sections.hpp"
#include "config/yaml_fields.hpp"

namespace varrow::config {

std::string default_prefix() { return "vrow.message."; }

namespace detail {
namespace {

// A queue group is one token of the NATS protocol: no white space, nothing
// the server would take for a separator.
FieldReader queue_group_field(std::string_view key, std::string& target) {
  FieldReader text = text_field(key, target, std::string());
  // The lambda owns the wrapped text reader but holds `target` by reference, so the configuration
  // struct must outlive the reader. The text is stored before it is checked; after a failure
  // `target` holds the refused word.
  return {key, [text = std::move(text), &target](const YAML::Node* node) -> std::optional<std::string> {
            if (auto failure = text.assign(node)) return failure;
            // `node` is null when the key is absent. The default is empty, so the loop then has
            // nothing to refuse and `*node` is not reached.
            for (char c : target) {
              const auto byte = static_cast<unsigned char>(c);
              if (byte <= 0x20 || byte == 0x7F) {
                return at(*node, "a queue group is one word: no spaces or control characters");
              }
            }
            return std::nullopt;
          }};
}

// A stream or consumer name: the server refuses white space, dots (they
// separate subject tokens), wildcards and path separators in either.
FieldReader name_field(std::string_view key, std::string& target, std::string default_value) {
  FieldReader text = text_field(key, target, std::move(default_value));
  return {key, [text = std::move(text), &target](const YAML::Node* node) -> std::optional<std::string> {
            if (auto failure = text.assign(node)) return failure;
            // The default has to pass these checks itself, since with an absent key there is no
            // node for the error to point at.
            if (target.empty()) return at(*node, "a JetStream name is not empty");
            for (char c : target) {
              // Compared as unsigned: where char is signed, the bytes of a non-ASCII UTF-8 letter
              // are negative and would wrongly count as control characters.
              const auto byte = static_cast<unsigned char>(c);
              if (byte <= 0x20 || byte == 0x7F || c == '.' || c == '*' || c == '>' || c == '/' || c == '\\') {
                return at(*node, "a JetStream name has no spaces, control characters, dots, wildcards or slashes");
              }
            }
            return std::nullopt;
          }};
}

constexpr std::array<Choice<bool>, 2> kBooleans{{{"true", true}, {"false", false}}};

std::optional<std::string> read_jetstream(const YAML::Node& node, JetStreamConfig& out) {
  // The defaults come from the struct's own initializers, so they are written down in one place.
  const JetStreamConfig defaults;
  const FieldReader fields[] = {
      name_field("stream", out.stream, defaults.stream),
      name_field("consumer", out.consumer, defaults.consumer),
      choice_field("create", out.create, defaults.create, kBooleans),
  };
  return read_record(node, "JetStreamConfig", fields);
}

}  // namespace

std::optional<std::string> read_section(const YAML::Node& node, NatsConfig& out) {
  const FieldReader fields[] = {
      text_field("host", out.host, default_host()),
      port_field("port", out.port, NatsConfig::default_port),
      text_field("topic_prefix", out.topic_prefix, default_prefix()),
      queue_group_field("queue_group", out.queue_group),
      optional_record_field<JetStreamConfig>("jetstream", "nats_jetstream", out.jetstream, &read_jetstream),
      text_field("user", out.user, std::string()),
      text_field("password", out.password, std::string()),
      text_field("token", out.token, std::string()),
      text_field("nkey", out.nkey, std::string()),
      text_field("nkey_seed_file", out.nkey_seed_file, std::string()),
      text_field("creds_file", out.creds_file, std::string()),
      text_field("tls_ca_file", out.tls_ca_file, std::string()),
      text_field("tls_cert_file", out.tls_cert_file, std::string()),
      text_field("tls_key_file", out.tls_key_file, std::string()),
  };
  if (auto failure = read_record(node, "NatsConfig", fields)) return failure;
  // Counts the ways to authenticate that are in use, a pair counting once even when half of it is
  // set. User with password gives 1 and passes; user with token gives 2 and is refused; 0 is an
  // anonymous client.
  const int ways = int(!out.user.empty() || !out.password.empty()) + int(!out.token.empty()) +
                   int(!out.nkey.empty() || !out.nkey_seed_file.empty()) + int(!out.creds_file.empty());
  if (ways > 1) return std::string("nats takes one of user and password, token, nkey and nkey_seed_file, creds_file");
  // Comparing the two empty() results finds exactly one of the pair being set; both or neither is
  // accepted.
  if (out.nkey.empty() != out.nkey_seed_file.empty()) return std::string("nats.nkey needs nkey_seed_file, and back");
  if (out.tls_cert_file.empty() != out.tls_key_file.empty()) {
    return std::string("nats.tls_cert_file needs tls_key_file, and back");
  }
  // The certificate and key are known to be set together by now, so testing the certificate covers
  // both.
  if (!out.tls_cert_file.empty() && out.tls_ca_file.empty()) {
    return std::string("nats.tls_cert_file needs tls_ca_file");
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace varrow::config
