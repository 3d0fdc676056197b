/*
 * Feeds randomly damaged copies of valid log requests and configuration texts to their parsers.
 * Damaged input may still parse, so success is accepted without further checks, and a failure must
 * carry a description. The random generators have fixed seeds, which makes a failing input
 * reproducible.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "config/config.hpp"
#include "model/log_request.hpp"

// Mutations of valid inputs (bytes flipped, inserted, cut) must each end in a
// value or a described failure: never a crash, a hang or a partial result.
namespace {

std::string mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  int edits = std::uniform_int_distribution<int>(1, 4)(rng);
  // A cut at position 0 empties the string, and then size() - 1 would wrap around to a huge bound,
  // so the loop stops early.
  for (int e = 0; e < edits && !s.empty(); ++e) {
    std::size_t at = std::uniform_int_distribution<std::size_t>(0, s.size() - 1)(rng);
    switch (rng() % 3) {
      case 0: s[at] = static_cast<char>(byte(rng)); break;
      case 1: s.insert(at, 1, static_cast<char>(byte(rng))); break;
      default: s.resize(at); break;
    }
  }
  return s;
}

}  // namespace

TEST(HostileInput, MutatedRequestBodies) {
  const std::string seeds[] = {
      R"({"lvl":2,"log_t":"2021-03-04T10:00:00.123+01:00","app":"web","meta":{"a":[1,2.5,{"b":null}],"c":"\u00e9"},"msg":"x\ny"})",
      R"([3,"2021-03-04 10:00:00Z","db",[true,false,-1e10],"m"])",
  };
  std::mt19937 rng(20211);
  for (const auto& seed : seeds) {
    for (int i = 0; i < 3000; ++i) {
      std::string body = mutate(seed, rng);
      auto r = varrow::LogRequest::from_json(body);
      if (!r) {
        EXPECT_FALSE(r.error().description.empty()) << body;
        EXPECT_GE(r.error().line, 1u) << body;
        // The same body must also fail through parse. Searching backwards from position 0 can
        // match only at the start, so the result 0 means the message has this prefix.
        auto parsed = varrow::LogRequest::parse("j", body);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message.rfind("Parsing message (", 0), 0u);
      }
    }
  }
}

TEST(HostileInput, MutatedConfigurationTexts) {
  const std::string seed =
      "nats:\n  host: n\n  port: 4222\n  topic_prefix: p.\ndb: {host: /run/pg, port: 5432, database: d}\n"
      "api: [h, 1, w, 2]\nhttp_adapter:\n  port: 8021\n";
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string text = mutate(seed, rng);
    auto parsed = varrow::config::Config::parse_text(text);
    if (!parsed) EXPECT_FALSE(parsed.error().empty()) << text;
  }
}
