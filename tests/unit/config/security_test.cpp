// The `auth` and `tls` sections: what they take, and what rejects the file.

#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"

using varrow::config::Config;
using varrow::config::Scope;
using varrow::config::Scopes;

namespace {

// The parentheses matter: they ask for 64 copies of 'a', the length of a SHA-256 digest in hex.
// With braces the two values would be read as characters and give the two-letter text "@a".
const std::string kDigest(64, 'a');

// Joins the scopes as bits in one value, so order and repeats make no difference.
Scopes scopes(std::initializer_list<Scope> list) {
  Scopes out = 0;
  for (Scope s : list) out |= static_cast<Scopes>(s);
  return out;
}

}  // namespace

TEST(SecurityConfig, WithoutTheSectionsNothingIsCheckedAndNothingIsEncrypted) {
  const Config c = Config::defaults();
  EXPECT_TRUE(c.auth.tokens.empty());
  EXPECT_FALSE(c.tls.enabled());
}

// The list [read, admin, read] must come out as the two scopes read and admin, the repeat being
// accepted. The entry cert-only has neither a digest nor a secret file and is still valid.
TEST(SecurityConfig, TokensTakeANameScopesAndOneKindOfSecret) {
  const std::string yaml =
      "auth:\n"
      "  tokens:\n"
      "    - {name: shipper, scopes: [ingest], secret_sha256: " +
      kDigest +
      "}\n"
      "    - name: ops\n"
      "      scopes: [read, admin, read]\n"
      "      secret_file: /run/secrets/ops\n"
      "    - {name: cert-only, scopes: [read]}\n"
      "tls: {cert_file: /c.pem, key_file: /k.pem, client_ca_file: /ca.pem}\n";
  auto parsed = Config::parse_text(yaml);
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& tokens = parsed->auth.tokens;
  ASSERT_EQ(tokens.size(), 3u);
  // The extra parentheses keep the preprocessor from splitting the braced initializer at its
  // commas into several macro arguments.
  EXPECT_EQ(tokens[0], (varrow::config::TokenConfig{"shipper", scopes({Scope::Ingest}), kDigest, ""}));
  EXPECT_EQ(tokens[1],
            (varrow::config::TokenConfig{"ops", scopes({Scope::Read, Scope::Admin}), "", "/run/secrets/ops"}));
  EXPECT_EQ(tokens[2], (varrow::config::TokenConfig{"cert-only", scopes({Scope::Read}), "", ""}));
  EXPECT_EQ(parsed->tls, (varrow::config::TlsConfig{"/c.pem", "/k.pem", "/ca.pem"}));
}

TEST(SecurityConfig, AnyFaultInATokenOrTheTlsFilesRejectsTheFile) {
  // Wraps the text as the single entry of an otherwise valid token list, so a rejection comes from
  // the entry itself.
  auto token = [](const std::string& body) { return "auth:\n  tokens:\n    - " + body + "\n"; };
  // Each text is meant to carry one fault. The digest cases vary one property at a time: 64
  // upper-case letters fail on case, 63 letters on length, and 64 times 'g' on the alphabet.
  const std::string cases[] = {
      "auth: {tokens: {name: a}}\n",                                                    // not a sequence
      "auth: {tokens: [plain]}\n",                                                      // an entry that is no mapping
      token("{scopes: [read], secret_sha256: " + kDigest + "}"),                        // no name
      token("{name: '', scopes: [read]}"),                                              // empty name
      token("{name: 'two words', scopes: [read]}"),                                     // white space in a name
      token("{name: a, secret_sha256: " + kDigest + "}"),                               // no scopes
      token("{name: a, scopes: [], secret_sha256: " + kDigest + "}"),                   //
      token("{name: a, scopes: read, secret_sha256: " + kDigest + "}"),                 // scopes is a sequence
      token("{name: a, scopes: [write], secret_sha256: " + kDigest + "}"),              // no such scope
      token("{name: a, scopes: [Read], secret_sha256: " + kDigest + "}"),               //
      token("{name: a, scopes: [read], secret_sha256: " + std::string(64, 'A') + "}"),  // upper case
      token("{name: a, scopes: [read], secret_sha256: " + std::string(63, 'a') + "}"),  // short
      token("{name: a, scopes: [read], secret_sha256: " + std::string(64, 'g') + "}"),  // not hex
      token("{name: a, scopes: [read], secret_sha256: " + kDigest + ", secret_file: /s}"),       // both
      "auth:\n  tokens:\n    - {name: a, scopes: [read]}\n    - {name: a, scopes: [ingest]}\n",  // name twice
      "tls: {cert_file: /c.pem}\n",        // a certificate without its key
      "tls: {key_file: /k.pem}\n",         //
      "tls: {client_ca_file: /ca.pem}\n",  // a CA without a certificate
  };
  for (const auto& yaml : cases) {
    auto parsed = Config::parse_text(yaml);
    EXPECT_FALSE(parsed) << yaml;
  }
  // The failure names the entry.
  auto parsed = Config::parse_text("auth:\n  tokens:\n    - {name: a, scopes: [read]}\n    - {name: b, scopes: [x]}\n");
  // Unlike parse_file, parse_text hands the error back to the caller instead of falling back to
  // defaults.
  ASSERT_FALSE(parsed);
  // Entries are counted from zero, so [1] is the token b with the unknown scope x; the entry a
  // before it is valid.
  EXPECT_NE(parsed.error().find("[1]"), std::string::npos) << parsed.error();
}

// VARROW_AUTH_TOKENS offers an empty list. If it were honoured, the one token from the text would
// vanish, so a remaining size of 1 shows that it is ignored.
TEST(SecurityConfig, TheTlsFilesTakeTheirVariablesButTokensDoNot) {
  std::vector<std::string> warnings;
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "VARROW_TLS_CERT_FILE") return "/env/c.pem";
    if (name == "VARROW_TLS_KEY_FILE") return "/env/k.pem";
    if (name == "VARROW_AUTH_TOKENS") return "[]";
    return std::nullopt;
  };
  // The text has no tls section at all; the two variables together supply the certificate and key
  // pair that the section needs.
  auto parsed = Config::parse_text("auth:\n  tokens:\n    - {name: a, scopes: [read]}\n", env, warnings);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->tls.cert_file, "/env/c.pem");
  EXPECT_EQ(parsed->tls.key_file, "/env/k.pem");
  EXPECT_EQ(parsed->auth.tokens.size(), 1u);
}
