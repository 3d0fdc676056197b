// Which texts a search pattern requires, and which of their trigrams the
// listing asks the trigram index for.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/postgres/text_search.hpp"

using varrow::db::postgres::rare_trigrams;
using varrow::db::postgres::required_literals;
using varrow::db::postgres::TrigramFrequencies;
using V = std::vector<std::string>;

TEST(RequiredLiterals, KeepsOnlyTextsEveryMatchContains) {
  struct Case {
    const char* pattern;
    V literals;
  };
  const Case cases[] = {
      {"27099b1bb4f5d2f6", {"27099b1bb4f5d2f6"}},
      {"request_id=ab12", {"request_id=ab12"}},
      {"^disk full$", {"disk full"}},
      {"a.b", {"a", "b"}},
      // A quantified character may be absent or repeated.
      {"ab+c", {"a", "c"}},
      {"abc*d", {"ab", "d"}},
      {"colou?r", {"colo", "r"}},
      {"x{2,3}yz", {"yz"}},
      {"ab{", {"a"}},
      // An escaped punctuation character is itself; a lettered escape stops the reading.
      {"foo\\.bar", {"foo.bar"}},
      {"foo\\dbar", {"foo"}},
      {"ab\\x41cd", {"ab"}},
      {"\\mword", {}},
      // Brackets and groups stand for something unknown, with what they hold.
      {"[abc]def", {"def"}},
      {"[]a]xyz", {"xyz"}},
      {"[[:digit:]]+ms", {"ms"}},
      {"[^]x]yz", {"yz"}},
      {"(abc)?def", {"def"}},
      {"(a[)]b)cde", {"cde"}},
      {"(a\\)b)cde", {"cde"}},
      {"pre(x(y)z)post", {"pre", "post"}},
      // Anything whose meaning is not followed exactly gives nothing.
      {"abc|def", {}},
      {"abc[|]def", {}},
      {"(?i)abc", {}},
      {"***=a.c", {}},
      {"***:abc", {}},
      {"ab(c", {}},
      {"ab)c", {}},
      {"[abc", {}},
      {"abc\\", {"abc"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(required_literals(c.pattern), c.literals) << c.pattern;
}

TEST(RareTrigrams, PicksTheRarestDisjointTrigramsAndNothingCommon) {
  // The trigrams of "request" are in most messages.
  const TrigramFrequencies frequencies({"req", "equ", "que", "ues", "est", "tim", "ime", "meo", "eou", "out", "a1b"},
                                       {0.5, 0.5, 0.5, 0.5, 0.5, 0.03, 0.03, 0.03, 0.03, 0.04, 0.0008});

  // Unlisted trigrams are the rarest: three of them that do not overlap,
  // in the text's own case; the common "req" is never taken.
  const auto id = rare_trigrams({"request_id=7F3a9c21"}, frequencies);
  ASSERT_EQ(id.size(), 3u);
  for (const auto& t : id) {
    EXPECT_NE(std::string("request_id=7F3a9c21").find(t), std::string::npos) << t;
    EXPECT_EQ(std::string("request_id").find(t), std::string::npos) << t;
  }
  EXPECT_EQ(id[0], "7F3");
  EXPECT_EQ(id[1], "a9c");

  // A listed but rare trigram qualifies, after the unlisted ones; one rare
  // trigram alone may still be in many rows, and is not enough.
  EXPECT_EQ(rare_trigrams({"xa1b"}, frequencies), (V{"xa1", "a1b"}));
  EXPECT_TRUE(rare_trigrams({"a1b"}, frequencies).empty());

  // Common words, short texts, texts without letters or digits: nothing.
  EXPECT_TRUE(rare_trigrams({"timeout"}, frequencies).empty());
  EXPECT_TRUE(rare_trigrams({"ab", "c"}, frequencies).empty());
  EXPECT_TRUE(rare_trigrams({"=/=-"}, frequencies).empty());
  // Nothing known of the frequencies: nothing chosen.
  EXPECT_TRUE(rare_trigrams({"7f3a9c21"}, TrigramFrequencies{}).empty());
}
