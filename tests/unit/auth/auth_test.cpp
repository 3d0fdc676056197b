// The access check without a network: reading credentials from header
// fields, the token table, and what a refusal leaves behind.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "auth/credentials.hpp"
#include "auth/digest.hpp"
#include "auth/gate.hpp"
#include "metrics/exposition.hpp"
#include "support/exposition.hpp"
#include "support/log_capture.hpp"
#include "support/tokens.hpp"

namespace auth = varrow::auth;
using auth::Offered;
using Kind = auth::Offered::Kind;
using varrow::testing::LogCapture;
using namespace varrow::testing;

namespace {

// The views point into `values`, which lives until the function returns. The result is used after
// that, so it has to own its token.
Offered from_header(std::vector<std::string> values) {
  std::vector<std::string_view> views(values.begin(), values.end());
  return auth::from_authorization(views);
}

}  // namespace

// The scheme matches in any case, and blanks around the token are dropped, a tab after the scheme
// included. Kind::None is for no field at all; a field that cannot be read is Malformed, and so
// are two fields, even equal ones. The length limit is inclusive: kMaxTokenBytes characters pass
// and one more does not.
TEST(Credentials, OnlyOneBearerTokenOfPrintableCharactersIsTaken) {
  struct Case {
    std::vector<std::string> values;
    Kind kind;
    std::string token;
  };
  const Case cases[] = {
      {{}, Kind::None, ""},
      {{"Bearer abc.DEF-123"}, Kind::Bearer, "abc.DEF-123"},
      {{"bearer   abc  "}, Kind::Bearer, "abc"},
      {{"BEARER\tabc"}, Kind::Bearer, "abc"},
      {{"Basic dXNlcjpwYXNz"}, Kind::Malformed, ""},
      {{"Token abc"}, Kind::Malformed, ""},
      {{"abc"}, Kind::Malformed, ""},
      {{"Bearer"}, Kind::Malformed, ""},
      {{"Bearer "}, Kind::Malformed, ""},
      {{"Bearer a b"}, Kind::Malformed, ""},
      {{"Bearer caf\xc3\xa9"}, Kind::Malformed, ""},
      {{"Bearer a\x01z"}, Kind::Malformed, ""},
      {{"Bearer abc", "Bearer abc"}, Kind::Malformed, ""},
      {{"Bearer " + std::string(auth::kMaxTokenBytes, 'x')}, Kind::Bearer, std::string(auth::kMaxTokenBytes, 'x')},
      {{"Bearer " + std::string(auth::kMaxTokenBytes + 1, 'x')}, Kind::Malformed, ""},
      {{"Bearer " + std::string(64 * 1024, 'x')}, Kind::Malformed, ""},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that a failure does not print a 64 KiB token; front() must not be
    // called on the empty list of the first case.
    const std::string shown = c.values.empty() ? "(none)" : c.values.front().substr(0, 40);
    const Offered offered = from_header(c.values);
    EXPECT_EQ(offered.kind, c.kind) << shown;
    EXPECT_EQ(offered.token, c.token) << shown;
  }
}

// Encodes each token as a protocol name and reads it back out of a header that also offers the
// feed's own protocol.
TEST(Credentials, TheWebSocketProtocolFormCarriesAnyTokenAndNamesTheFeedsProtocol) {
  // Every length modulo 3, and characters base64url writes with - and _.
  for (const std::string& token :
       std::vector<std::string>{"a", "ab", "abc", "abcd", "~~~>>>???", std::string(kReadToken)}) {
    const std::string protocol = auth::bearer_protocol(token);
    // The header is a list separated by commas, and a protocol name is an HTTP token, which can
    // hold no comma, space, slash or equals sign. The plus sign belongs to plain base64, where
    // base64url writes a minus.
    EXPECT_EQ(protocol.find_first_of("=+/ ,"), std::string::npos) << protocol;
    const std::string header = "varrow, " + protocol;
    const std::array<std::string_view, 1> values{header};
    const auto offer = auth::from_websocket_protocols(values);
    EXPECT_TRUE(offer.offers_feed_protocol);
    EXPECT_EQ(offer.credential.kind, Kind::Bearer) << token;
    EXPECT_EQ(offer.credential.token, token);
  }
}

// The credential and the offer of the feed's protocol are reported separately, so either can be
// there without the other. Several header fields are read as one list, and blanks around a name do
// not count.
TEST(Credentials, ABrokenOrRepeatedProtocolTokenIsMalformedAndOtherProtocolsAreIgnored) {
  struct Case {
    std::vector<std::string> values;
    Kind kind;
    bool offers_feed_protocol;
  };
  const std::string good = auth::bearer_protocol("abc");
  // In the last case 4 * kMaxTokenBytes digits stand for 3 * kMaxTokenBytes bytes, as four digits
  // carry three bytes, so the token is over the limit.
  const Case cases[] = {
      {{"chat, superchat"}, Kind::None, false},
      {{"varrow"}, Kind::None, true},
      {{good}, Kind::Bearer, false},
      {{"chat", "varrow , " + good}, Kind::Bearer, true},
      {{"varrow.bearer.YWJj="}, Kind::Malformed, false},  // padding is not base64url's
      {{"varrow.bearer.YW+j"}, Kind::Malformed, false},   // "+" is base64's, not base64url's
      {{"varrow.bearer.YWJ"}, Kind::Malformed, false},    // two bits left over that are not zero
      {{"varrow.bearer.Y"}, Kind::Malformed, false},      // one digit cannot end a byte
      {{"varrow.bearer."}, Kind::Malformed, false},       // no token
      {{"varrow.bearer.YSBi"}, Kind::Malformed, false},   // "a b": a space in the token
      {{good, good}, Kind::Malformed, false},
      {{"varrow.bearer." + std::string(4 * auth::kMaxTokenBytes, 'A')}, Kind::Malformed, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> views(c.values.begin(), c.values.end());
    const auto offer = auth::from_websocket_protocols(views);
    EXPECT_EQ(offer.credential.kind, c.kind) << c.values.front().substr(0, 40);
    EXPECT_EQ(offer.offers_feed_protocol, c.offers_feed_protocol) << c.values.front().substr(0, 40);
  }
}

TEST(Digest, IsSha256AndComparesWholeDigests) {
  // The first example of FIPS 180-2.
  const auto abc = auth::digest_from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(abc.has_value());
  EXPECT_TRUE(auth::same_digest(auth::sha256("abc"), *abc));
  auto last_differs = *abc;
  // Flips one bit in the last byte, so a comparison that stopped before the end would wrongly call
  // the two equal.
  last_differs.back() ^= 1;
  EXPECT_FALSE(auth::same_digest(last_differs, *abc));
  // In turn: empty, uppercase, one digit short, and a first character that is not a hex digit.
  // Only 64 lowercase digits are taken.
  for (std::string_view bad : {"", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
                               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a",
                               "za7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}) {
    EXPECT_FALSE(auth::digest_from_hex(bad).has_value()) << bad;
  }
}

// A credential that names no token gives 401, and a token without the needed scope gives 403.
// Scopes do not include one another: the admin token may not ingest. The certificate's name counts
// only when no credential was offered, so an ingest token sent beside a certificate that could
// read is still refused with 403.
TEST(Gate, DecidesByTokenThenScopeAndACertificateNameStandsForItsToken) {
  const auto gate = test_gate();
  auto bearer = [](std::string_view token) { return Offered{Kind::Bearer, std::string(token)}; };
  struct Case {
    const char* what;
    Offered offered;
    std::string certificate;
    auth::Scope needed;
    unsigned status;
  };
  const Case cases[] = {
      {"nothing", {}, "", auth::Scope::Read, 401},
      {"malformed", {Kind::Malformed, {}}, "", auth::Scope::Read, 401},
      {"unknown", bearer(kUnknownToken), "", auth::Scope::Read, 401},
      {"ingest for ingest", bearer(kIngestToken), "", auth::Scope::Ingest, 200},
      {"ingest for read", bearer(kIngestToken), "", auth::Scope::Read, 403},
      {"read for read", bearer(kReadToken), "", auth::Scope::Read, 200},
      {"read for admin", bearer(kReadToken), "", auth::Scope::Admin, 403},
      {"admin for admin", bearer(kAdminToken), "", auth::Scope::Admin, 200},
      {"admin for ingest", bearer(kAdminToken), "", auth::Scope::Ingest, 403},
      // A token's name is no secret: only a verified certificate may claim it.
      {"a name as a token", bearer("reader"), "", auth::Scope::Read, 401},
      {"certificate of a token", {}, "cert-client", auth::Scope::Read, 200},
      {"certificate beyond its scope", {}, "cert-client", auth::Scope::Ingest, 403},
      {"certificate of nobody", {}, "stranger", auth::Scope::Read, 401},
      {"a bad header beside a certificate", {Kind::Malformed, {}}, "cert-client", auth::Scope::Read, 401},
      {"a token beside a certificate decides", bearer(kIngestToken), "cert-client", auth::Scope::Read, 403},
  };
  for (const auto& c : cases) {
    // The last argument names the listener and the peer, which the gate puts in its log line about
    // refusals.
    EXPECT_EQ(gate->check(c.offered, c.certificate, c.needed, {"test", "127.0.0.1:1"}).status(), c.status) << c.what;
  }
}

// An empty configuration is valid and turns the check off: even the admin scope passes without a
// credential. The metrics text is then empty, with no counters at zero.
TEST(Gate, WithoutTokensEverythingPassesUncounted) {
  const auto gate = auth::Gate::make({});
  ASSERT_TRUE(gate);
  EXPECT_FALSE((*gate)->enabled());
  EXPECT_TRUE((*gate)->check({}, {}, auth::Scope::Admin, {"test", "peer"}).allowed);
  varrow::metrics::ExpositionWriter out;
  (*gate)->write_metrics(out);
  EXPECT_EQ(std::move(out).take(), "");
}

// The ingest token is used four times, but only the three allowed checks count for "shipper"; the
// fourth asks for read and counts as a scope refusal. The two checks without a credential are
// "missing", and the last one is "unknown".
TEST(Gate, CountsRequestsByTokenNameAndRefusalsByReason) {
  const auto gate = test_gate();
  const Offered ingest{Kind::Bearer, std::string(kIngestToken)};
  for (int i = 0; i < 3; ++i) gate->check(ingest, {}, auth::Scope::Ingest, {"test", "peer"});
  gate->check(ingest, {}, auth::Scope::Read, {"test", "peer"});
  gate->check({}, {}, auth::Scope::Read, {"test", "peer"});
  gate->check({}, {}, auth::Scope::Read, {"test", "peer"});
  gate->check({Kind::Bearer, std::string(kUnknownToken)}, {}, auth::Scope::Read, {"test", "peer"});

  varrow::metrics::ExpositionWriter out;
  gate->write_metrics(out);
  const auto samples = parse_exposition(std::move(out).take());
  EXPECT_EQ(samples.at(R"(varrow_auth_requests_total{token="shipper"})"), 3);
  // A counter that was not touched is still written as 0; if it were left out, at() would throw.
  EXPECT_EQ(samples.at(R"(varrow_auth_requests_total{token="reader"})"), 0);
  EXPECT_EQ(samples.at(R"(varrow_auth_refusals_total{reason="missing"})"), 2);
  EXPECT_EQ(samples.at(R"(varrow_auth_refusals_total{reason="unknown"})"), 1);
  EXPECT_EQ(samples.at(R"(varrow_auth_refusals_total{reason="scope"})"), 1);
  EXPECT_EQ(samples.at(R"(varrow_auth_refusals_total{reason="malformed"})"), 0);
}

// Makes a thousand refusals of two kinds, half with an unknown token and half with a known token
// of the wrong scope, since neither sort of token may reach the log.
TEST(Gate, RefusalsAreSummedUpInOneWarnLineThatNeverHoldsAToken) {
  LogCapture::instance().clear();
  const auto gate = test_gate();
  for (int i = 0; i < 500; ++i) {
    gate->check({Kind::Bearer, std::string(kUnknownToken)}, {}, auth::Scope::Read, {"query", "10.1.2.3:4567"});
    gate->check({Kind::Bearer, std::string(kIngestToken)}, {}, auth::Scope::Read, {"query", "10.1.2.3:4567"});
  }
  const auto lines = LogCapture::instance().of_target("varrow::auth");
  // An assertion and not an expectation, because front() is called on the list below.
  ASSERT_GE(lines.size(), 1u);
  // The loop may run across the end of a second, which allows a second line.
  EXPECT_LE(lines.size(), 2u) << "one line a second at most";
  EXPECT_NE(lines.front().message.find("query listener from 10.1.2.3:4567"), std::string::npos)
      << lines.front().message;
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, varrow::log::Level::Warn);
    EXPECT_EQ(line.message.find(kUnknownToken), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(kIngestToken), std::string::npos) << line.message;
  }
}

TEST(Gate, ASecretFileHoldsTheTokenItselfAndItsFailuresNameTheFileOnly) {
  // The process id keeps test programs that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("varrow-auth-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& content) {
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before its path is handed to the gate.
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  };
  using varrow::config::Scope;
  const auto read = static_cast<varrow::config::Scopes>(Scope::Read);

  // The hash is left empty and the path given instead. The line end in the file is not part of the
  // token: the check below offers it without one and passes.
  const auto good = auth::Gate::make({{{"file-reader", read, {}, write("good", "file-token-1\r\n")}}});
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE((*good)->check({Kind::Bearer, "file-token-1"}, {}, Scope::Read, {"test", "peer"}).allowed);

  struct Case {
    std::string path;
    std::string reason;
  };
  // The "empty" file holds just a line end, so nothing is left once that is taken off, and it
  // fails for the same reason as the token with a space.
  const Case failures[] = {
      {(dir / "missing").string(), "No such file or directory"},
      {write("spaced", "has a space\n"), "printable characters without spaces"},
      {write("empty", "\n"), "printable characters without spaces"},
      {write("huge", std::string(5000, 'x')), "larger than"},
  };
  for (const auto& c : failures) {
    const auto made = auth::Gate::make({{{"file-reader", read, {}, c.path}}});
    ASSERT_FALSE(made) << c.path;
    EXPECT_NE(made.error().find(c.path), std::string::npos) << made.error();
    EXPECT_NE(made.error().find(c.reason), std::string::npos) << made.error();
    // Matters for the "spaced" file, whose content is this text: the error may name the file but
    // must not quote the secret in it.
    EXPECT_EQ(made.error().find("has a space"), std::string::npos) << made.error();
  }
  std::filesystem::remove_all(dir);
}
