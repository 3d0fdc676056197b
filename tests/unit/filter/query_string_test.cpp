/*
 * Checks how a query string is decoded into a Query, and how a Query becomes the filter passed on.
 * A table pairs query strings with the Query they must give, or with nullopt where decoding must
 * fail, and one parameterised test is run over its rows. Small builders make an expected Query
 * with a single member set, leaving the others absent so that the comparison also catches members
 * set by mistake. Later tests cover the split of a metadata entry at its colon and then to_filter,
 * which applies that same split to the decoded entries.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "filter/query_string.hpp"

using varrow::DateTime;
using varrow::filter::parse_key_val;
using varrow::filter::Query;
using varrow::filter::to_filter;

namespace {

// 2021-03-04 00:00:00 UTC
constexpr std::int64_t kMarch4 = 1614816000;

DateTime utc(std::int64_t unix_seconds) { return DateTime::from_parts(unix_seconds, 0, 0); }

using Texts = std::vector<std::string>;

// An engaged but empty Query and nullopt mean different things here: the first says decoding
// succeeds and nothing was asked, the second that it must report an error.
struct DecodeCase {
  const char* query_string;
  std::optional<Query> expected;  // nullopt: decoding fails
};

Query with_llr(std::int64_t id) {
  Query q;
  q.last_loaded_record = id;
  return q;
}
Query with_min(DateTime t) {
  Query q;
  q.min_time = t;
  return q;
}
Query with_apps(Texts apps) {
  Query q;
  q.apps = std::move(apps);
  return q;
}
Query with_meta(Texts meta) {
  Query q;
  q.meta = std::move(meta);
  return q;
}
Query with_regex(std::string regex) {
  Query q;
  q.search_regex = std::move(regex);
  return q;
}

// Rows worth knowing before changing the decoder: list elements are ordered by index and gaps
// close up, so indices 0 and 5 give two elements. A name given twice fails, even an unknown one
// such as foo, and so does mixing a bare name with a bracketed one. A literal "+" turns into a
// space while "%2B" gives a plus, which is why the same offset decodes in one row and fails in
// another.
const DecodeCase kDecodeCases[] = {
    // Nothing asked: every member absent.
    {"", Query{}},
    {"&&", Query{}},
    {"limit=10", Query{}},
    {"Apps[]=web", Query{}},            // names match case-sensitively
    {"apps%5B%5D=web", Query{}},        // encoded brackets belong to the name
    {"apps[=web", Query{}},             // unbalanced brackets: a plain, unknown name
    {"foo[x]=1&foo[y][z]=2", Query{}},  // nested mappings of unknown names are ignored
    {"foo=%FF", Query{}},               // the value of an unknown name is never read
    {"apps=&search_regex=&min_time=&last_loaded_record=&meta", Query{}},  // empty single values

    // Single values.
    {"last_loaded_record=123&min_time=2021-03-04T00:00:00Z",
     [] {
       // Two members are set, which the single-member builders cannot do, so a lambda called on
       // the spot builds the value.
       Query q = with_llr(123);
       q.min_time = utc(kMarch4);
       return q;
     }()},
    {"last_loaded_record=-1", with_llr(-1)},
    {"last_loaded_record=%2B5", with_llr(5)},
    {"last_loaded_record=-9223372036854775808", with_llr(std::numeric_limits<std::int64_t>::min())},
    {"last_loaded_record=9223372036854775807", with_llr(std::numeric_limits<std::int64_t>::max())},
    {"min_time=2021-03-04T01:00:00%2B01:00", with_min(utc(kMarch4))},  // held in UTC
    {"min_time=2021-03-04+00:00:00Z", with_min(utc(kMarch4))},         // "+" between date and time is a space
    {"max_time=2021-03-03T23:00:00.5-01:00",
     [] {
       // 23:00:00.5 at offset -01:00 is 00:00:00.5 UTC on the next day, so the seconds equal
       // kMarch4 and the half second is 500'000'000 nanoseconds.
       Query q;
       q.max_time = DateTime::from_parts(kMarch4, 500'000'000, 0);
       return q;
     }()},
    {"search_regex=disk+full", with_regex("disk full")},
    {"search_regex=a=b;c", with_regex("a=b;c")},  // "=" inside a value, ";" no separator
    {"search_regex=a%26b%3D", with_regex("a&b=")},
    {"search_regex=100%&x", with_regex("100%")},  // a stray percent stays
    {"search_regex=%zz%4", with_regex("%zz%4")},
    {"search_regex=%C3%A9t%C3%A9", with_regex("\xC3\xA9t\xC3\xA9")},
    {"search_regex=[", with_regex("[")},  // checked by the store, not here

    // Lists.
    {"apps[]=web&apps[]=db", with_apps({"web", "db"})},
    {"apps[1]=db&apps[0]=web", with_apps({"web", "db"})},
    {"apps[0]=web&apps[5]=db", with_apps({"web", "db"})},
    {"apps[]=", with_apps({""})},
    {"apps[]", with_apps({""})},
    {"apps[]=web&limit=3&apps[]=db", with_apps({"web", "db"})},
    {"meta[]=host:db1&meta[]=a:b:c", with_meta({"host:db1", "a:b:c"})},  // split later

    // Failures.
    {"min_time=2021-03-04T01:00:00+01:00", std::nullopt},  // the plus arrived as a space
    {"min_time=2021-03-04T00:00:00", std::nullopt},        // no offset
    {"max_time=yesterday", std::nullopt},
    {"min_time[]=2021-03-04T00:00:00Z", std::nullopt},
    {"last_loaded_record=12.5", std::nullopt},
    {"last_loaded_record=abc", std::nullopt},
    {"last_loaded_record=99999999999999999999", std::nullopt},
    {"last_loaded_record=+5", std::nullopt},  // decodes to " 5"
    {"last_loaded_record=5+", std::nullopt},
    {"last_loaded_record=%2B-5", std::nullopt},
    {"last_loaded_record[]=1", std::nullopt},
    {"apps=web", std::nullopt},
    {"meta=host:db1", std::nullopt},
    {"search_regex[]=x", std::nullopt},
    {"apps[x]=web", std::nullopt},
    {"apps[0][1]=web", std::nullopt},
    {"apps[99999999999999999999999]=web", std::nullopt},
    {"foo[99999999999999999999999]=1", std::nullopt},
    {"search_regex=a&search_regex=b", std::nullopt},
    {"foo=1&foo=2", std::nullopt},
    {"apps[]=a&apps=b", std::nullopt},
    {"apps=&apps[]=b", std::nullopt},
    {"apps[]=a&apps[0]=b", std::nullopt},
    {"apps[0]=a&apps[0]=b", std::nullopt},
    {"foo[]=1&foo=2", std::nullopt},
    {"search_regex=%FF", std::nullopt},
    {"search_regex=%C3", std::nullopt},
    {"%FF=1", std::nullopt},
};

class QueryDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(QueryDecode, GivesTheQueryOrFails) {
  const auto& c = GetParam();
  auto decoded = Query::decode(c.query_string);
  if (!c.expected) {
    // ASSERT leaves the test when decoding succeeded, so error() is read only from a failed
    // result.
    ASSERT_FALSE(decoded) << "decoded although it should fail";
    EXPECT_FALSE(decoded.error().empty());
    return;
  }
  ASSERT_TRUE(decoded) << decoded.error();
  // Compares the whole Query, which is what covers max_time; the member checks after it make a
  // failure show which part differs.
  EXPECT_TRUE(*decoded == *c.expected);
  EXPECT_EQ(decoded->last_loaded_record, c.expected->last_loaded_record);
  EXPECT_EQ(decoded->apps, c.expected->apps);
  EXPECT_EQ(decoded->meta, c.expected->meta);
  EXPECT_EQ(decoded->search_regex, c.expected->search_regex);
  // Both sides are tested first because dereferencing an absent optional is undefined; a mismatch
  // in presence is left to the whole comparison above.
  if (decoded->min_time && c.expected->min_time) {
    EXPECT_EQ(decoded->min_time->to_rfc3339(), c.expected->min_time->to_rfc3339());
  }
}

// Test names come from the row's position, starting at case0, since a query string holds
// characters that a test name may not. Inserting a row renumbers the ones after it.
INSTANTIATE_TEST_SUITE_P(Table, QueryDecode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

struct KeyValCase {
  const char* entry;
  std::optional<std::pair<std::string, std::string>> expected;
};

TEST(ParseKeyVal, SplitsAtTheFirstColonWithoutTrimming) {
  const KeyValCase cases[] = {
      {"host:db1", std::pair{"host", "db1"}},
      {"host:", std::pair{"host", ""}},
      {":x", std::pair{"", "x"}},
      {":", std::pair{"", ""}},
      {" a : b ", std::pair{" a ", " b "}},
      {"host", std::nullopt},
      {"", std::nullopt},
      {"url:http://x:80", std::pair{"url", "http://x:80"}},
      {"a:b:c", std::pair{"a", "b:c"}},
      {"t::", std::pair{"t", ":"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto split = parse_key_val(c.entry);
    if (c.expected) {
      ASSERT_TRUE(split);
      EXPECT_EQ(*split, *c.expected);
    } else {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error(), "metadata key value must be in format key:value");
    }
  }
}

// meta[1] is sent before meta[0] on purpose: the expected pairs follow the index, so a:1 comes
// before b:2.
TEST(QueryToFilter, PassesMembersOnAndSplitsMetaInOrder) {
  auto query = Query::decode(
      "last_loaded_record=7&min_time=2021-03-04T00:00:00Z&apps[]=web&search_regex=x&meta[1]=b:2&meta[0]=a:1");
  ASSERT_TRUE(query);
  auto filter = to_filter(*query);
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->last_loaded_record, 7);
  EXPECT_EQ(filter->min_time, utc(kMarch4));
  EXPECT_FALSE(filter->max_time);
  EXPECT_EQ(filter->apps, Texts{"web"});
  EXPECT_EQ(filter->search_regex, "x");
  const std::vector<std::pair<std::string, std::string>> pairs{{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(filter->meta, pairs);

  auto absent = to_filter(Query{});
  ASSERT_TRUE(absent);
  EXPECT_TRUE(*absent == varrow::filter::LogFilter{});

  // The first two entries are well formed, "url:ftp:x" splitting into "url" and "ftp:x"; the last
  // has no colon, and that one entry fails the whole conversion.
  auto bad = to_filter(with_meta({"host:db1", "url:ftp:x", "host"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "metadata key value must be in format key:value");
}

}  // namespace
