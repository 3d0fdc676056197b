/*
 * Reads the `auth` section into a list of tokens and refuses entries that break its rules. Field
 * readers write straight into their target and return a failure text or nothing; the first failure
 * ends the read. Checks run from the inside out: single keys first, then the rules for one token
 * as a whole, then unique names across the list. No secret file is opened here; that happens when
 * the gate is made.
 */
#include "config/auth.hpp"

#include <set>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/sections.hpp"
#include "config/yaml_fields.hpp"

namespace varrow::config::detail {
namespace {

constexpr std::array<Choice<Scope>, 3> kScopes{
    {{"ingest", Scope::Ingest}, {"read", Scope::Read}, {"admin", Scope::Admin}}};

// Names reach log lines, metric labels and certificate subjects: short,
// printable, no white space.
constexpr std::size_t kMaxNameBytes = 128;

std::optional<std::string> check_name(const YAML::Node& node, const std::string& name) {
  if (name.empty()) return at(node, "a token needs a name");
  if (name.size() > kMaxNameBytes) return at(node, fmt::format("a token name has at most {} bytes", kMaxNameBytes));
  for (char c : name) {
    // Unsigned, so that the bytes of a UTF-8 name, 0x80 and up, cannot turn negative and be taken
    // for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return at(node, "a token name has no spaces or control characters");
  }
  return std::nullopt;
}

FieldReader scopes_field(std::string_view key, Scopes& target) {
  return {key, [&target](const YAML::Node* node) -> std::optional<std::string> {
            target = 0;
            // The null test comes first because the others dereference the node. Scopes have no
            // default: a token without the key is an error, not a token that may do nothing.
            if (node == nullptr || !node->IsSequence() || node->size() == 0) {
              return node == nullptr ? std::string("a token needs its scopes: ingest, read, admin")
                                     : at(*node, "scopes is a non-empty sequence of ingest, read, admin");
            }
            for (const auto& item : *node) {
              Scope scope{};
              FieldReader one = choice_field("scope", scope, Scope::Ingest, kScopes);
              if (auto failure = one.assign(&item)) return failure;
              // Scopes are separate bits: ingest and admin give 1 | 4 = 5, and a repeated scope
              // changes nothing.
              target |= static_cast<Scopes>(scope);
            }
            return std::nullopt;
          }};
}

FieldReader digest_field(std::string_view key, std::string& target) {
  FieldReader text = text_field(key, target, std::string());
  return {key, [text = std::move(text), &target](const YAML::Node* node) -> std::optional<std::string> {
            if (auto failure = text.assign(node)) return failure;
            // A missing key leaves the empty default and returns here, so `node` is not null where
            // the failure below needs its position.
            if (target.empty()) return std::nullopt;
            const bool hex = target.size() == 64 && target.find_first_not_of("0123456789abcdef") == std::string::npos;
            if (!hex) return at(*node, "secret_sha256 is 64 lowercase hex digits: the SHA-256 of the token");
            return std::nullopt;
          }};
}

std::optional<std::string> read_token(const YAML::Node& node, TokenConfig& out) {
  const FieldReader fields[] = {
      text_field("name", out.name, std::string()),
      scopes_field("scopes", out.scopes),
      digest_field("secret_sha256", out.secret_sha256),
      text_field("secret_file", out.secret_file, std::string()),
  };
  if (auto failure = read_record(node, "TokenConfig", fields)) return failure;
  // The name is checked after the read because its field reader lets a missing one through as
  // empty.
  if (auto failure = check_name(node, out.name)) return failure;
  if (!out.secret_sha256.empty() && !out.secret_file.empty()) {
    return at(node, "a token has secret_sha256 or secret_file, not both");
  }
  return std::nullopt;
}

FieldReader tokens_field(std::string_view key, std::vector<TokenConfig>& target) {
  FieldReader field{key, [&target](const YAML::Node* node) -> std::optional<std::string> {
                      // Starts from empty so that a second read replaces the list instead of
                      // adding to it.
                      target.clear();
                      if (node == nullptr) return std::nullopt;
                      if (!node->IsSequence())
                        return at(*node, "tokens is a sequence of {name, scopes, secret_sha256}");
                      // A token list is no text a variable could replace.
                      SectionOverrides none(nullptr, {});
                      std::set<std::string> names;
                      for (std::size_t i = 0; i < node->size(); ++i) {
                        const YAML::Node item = (*node)[i];
                        TokenConfig token;
                        if (auto failure = read_token(item, token)) return fmt::format("[{}]: {}", i, *failure);
                        // read_token has refused empty names by now. The gate finds a
                        // certificate's entry by name and labels its counters with it, so two
                        // entries may not share one.
                        if (!names.insert(token.name).second) {
                          return at(item, fmt::format("[{}]: token name `{}` given twice", i, token.name));
                        }
                        target.push_back(std::move(token));
                      }
                      return std::nullopt;
                    }};
  field.nested = true;
  return field;
}

}  // namespace

std::optional<std::string> read_section(const YAML::Node& node, AuthConfig& out) {
  const FieldReader fields[] = {tokens_field("tokens", out.tokens)};
  return read_record(node, "AuthConfig", fields);
}

}  // namespace varrow::config::detail
