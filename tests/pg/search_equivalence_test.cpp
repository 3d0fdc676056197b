// The listing's statements, written for the indexes, against the plain
// statement they replace: the same records in the same order, page after
// page, for a table of filters over a few thousand varied rows; and the plans
// that make them fast.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "db/postgres/connection.hpp"
#include "db/postgres/filter_sql.hpp"
#include "db/postgres/param_writer.hpp"
#include "db/postgres/row.hpp"
#include "feed/filter.hpp"
#include "filter/query_string.hpp"
#include "pg/store_helpers.hpp"
#include "support/async.hpp"
#include "support/pg_fixture.hpp"
#include "support/records.hpp"

namespace net = boost::asio;
using namespace varrow;
using namespace varrow::testing;

namespace {

// Messages with ids that occur in a few rows, words in many, mixed case,
// texts that regular expressions trip on; metadata with strings, numbers in
// several spellings, booleans, containers, nulls and missing keys; equal
// effective times and rows without log_t.
constexpr const char* kFill = R"SQL(
  INSERT INTO log_records (level, log_t, create_t, app, metadata, msg)
  SELECT i % 4,
         CASE WHEN i % 11 = 0 THEN NULL ELSE '2026-01-01T00:00:00Z'::timestamptz + (i / 3) * interval '1 minute' END,
         '2026-01-01T00:00:00Z'::timestamptz + (i / 2) * interval '1 minute',
         (ARRAY['web', 'db', 'Web', 'cache', ' web'])[1 + i % 5],
         CASE i % 9
           WHEN 0 THEN jsonb_build_object('host', 'h' || i % 7, 'n', i % 6)
           WHEN 1 THEN jsonb_build_object('host', 'h' || i % 7, 'n', (i % 6)::numeric + 0.50)
           WHEN 2 THEN jsonb_build_object('host', 'h' || i % 7, 'n', (i % 6)::text, 'ok', i % 2 = 0)
           WHEN 3 THEN jsonb_build_object('host', 'h' || i % 7, 'ok', (i % 2 = 0)::text)
           WHEN 4 THEN jsonb_build_object('nested', jsonb_build_object('a', i % 2), 'arr', jsonb_build_array(1, 2))
           WHEN 5 THEN jsonb_build_object('host', NULL, 'k''"\', 'v''"\')
           WHEN 6 THEN jsonb_build_array('host', 'h1')
           WHEN 7 THEN to_jsonb('h1'::text)
           ELSE '{"n": 5.0, "host": "H1"}'::jsonb
         END,
         CASE i % 6
           WHEN 0 THEN 'GET /api/v1/users/' || i % 50 || ' 200 request_id=' || substr(md5((i / 4)::text), 1, 12)
           WHEN 1 THEN 'Disk full on /dev/sd' || chr(97 + i % 3) || ' after ' || i % 90 || 'ms'
           WHEN 2 THEN 'disk slow: a.b|c (x) [y] \ ' || i % 13
           WHEN 3 THEN 'upstream TIMEOUT calling ledger ' || substr(md5(i::text), 1, 8)
           WHEN 4 THEN 'user ' || i % 300 || ' logged in'
           ELSE CASE WHEN i % 12 = 5 THEN '' ELSE E'trace slow:\nat frame ' || i % 7 END
         END
  FROM generate_series(1, 3000) AS i;
  ANALYZE log_records;
)SQL";

// The statement the listing ran before it was written for the indexes.
std::string plain_listing(const std::string& conditions, const std::string& last_loaded) {
  // The inner query cuts the page, and row_number carries its order out to string_agg, which would
  // otherwise be free to join the ids in another order. When {0} is NULL the row comparison gives
  // NULL and the OR makes the condition true, so the first page starts at the newest record. The
  // conditions go in as an argument, so braces in a pattern such as [0-9a-f]{3} are not read as
  // format fields.
  return fmt::format(
      "SELECT string_agg(id::text, ',' ORDER BY n) FROM ("
      "SELECT id, row_number() OVER (ORDER BY COALESCE(log_t, create_t) DESC, id DESC) AS n FROM ("
      "SELECT * FROM log_records WHERE "
      "((COALESCE(log_t, create_t), id) < (SELECT COALESCE(log_t, create_t), id FROM log_records WHERE id = {0}) "
      "OR {0} IS NULL) AND {1} ORDER BY COALESCE(log_t, create_t) DESC, id DESC LIMIT 70) page) numbered",
      last_loaded, conditions);
}

// Dollar quoting passes quotes and backslashes through unchanged, which the patterns and the
// hostile metadata key need. The text itself must not contain $q$.
std::string quoted(const std::string& text) { return "$q$" + text + "$q$"; }

// The plain conditions of a filter, values written as literals (the test's own).
std::string plain_conditions(const db::LogFilter& f) {
  // Starting from TRUE lets every condition begin with AND and keeps the statement valid for a
  // filter that sets nothing.
  std::string sql = "TRUE";
  // An empty list of applications means no restriction, the same as no list at all.
  if (f.apps && !f.apps->empty()) {
    std::string list;
    for (const auto& app : *f.apps) list += (list.empty() ? "" : ",") + quoted(app);
    sql += fmt::format(" AND app = any(ARRAY[{}]::varchar[])", list);
  }
  if (f.search_regex) sql += " AND msg ~ " + quoted(*f.search_regex);
  // ->> compares text, so the spelling counts: a stored 5.0 equals "5.0" but not "5". A JSON null
  // or a missing key gives SQL NULL and matches no value, not even the word "null".
  for (const auto& [key, value] : f.meta) sql += fmt::format(" AND metadata ->> {} = {}", quoted(key), quoted(value));
  // Both bounds are strict: a record exactly at min_time or max_time is left out.
  if (f.min_time) sql += fmt::format(" AND COALESCE(log_t, create_t) > '{}'", f.min_time->to_rfc3339());
  if (f.max_time) sql += fmt::format(" AND COALESCE(log_t, create_t) < '{}'", f.max_time->to_rfc3339());
  return sql;
}

// Joined the way string_agg joins them in plain_listing, so one string comparison checks the
// records and their order together. No records give an empty string.
std::string ids(const std::vector<LogRecord>& records) {
  std::string out;
  for (const auto& r : records) out += (out.empty() ? "" : ",") + std::to_string(r.id);
  return out;
}

// Gives each test its own database with the 3000 rows of kFill and one adapter whose calls are
// driven to completion on the test's thread. Tests compare the results of list() with plain SQL
// sent through db_, or look at the plan text from plan_of() and explain().
class PgSearchEquivalence : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.execute(kFill);
    adapter_ = open_adapter(context_, db_.config());
  }

  // Hands errors back instead of throwing, since one test expects the server to refuse its
  // patterns.
  Result<std::vector<LogRecord>, db::Error> list(const db::LogFilter& filter) {
    return run_until_done(context_, adapter_->get_logs(filter));
  }

  // The plan the server makes for the listing of `filter`, as text.
  std::string plan_of(const db::LogFilter& filter) {
    // Loaded on each call, so the conditions are built from what the database holds after the test
    // has added its own rows.
    auto frequencies = run_until_done(context_, db::postgres::load_trigram_frequencies(adapter_->connection()));
    if (!frequencies) throw std::runtime_error(frequencies.error().message);
    const db::postgres::FilterSql conditions(filter, *frequencies, true, 3);
    return explain("EXPLAIN " + db::postgres::listing_sql(conditions), [&](auto& writer) {
      // Values go in by position, so this order has to follow the statement's parameters: the last
      // loaded id, the page size, then whatever the filter's conditions need.
      writer.int8(filter.last_loaded_record);
      writer.int8(70);
      conditions.write(writer);
    });
  }

  // Prepares `sql`, lets `write` supply its parameters and returns the plan as one text to search
  // in. EXPLAIN without ANALYZE only plans the statement and does not run it. Failures throw,
  // because an ASSERT cannot be used in a function that returns a value.
  template <class Write>
  std::string explain(std::string sql, Write write) {
    auto& connection = adapter_->connection();
    std::vector<db::postgres::PrepareRequest> requests;
    requests.push_back(db::postgres::PrepareRequest{"", std::move(sql), {}});
    auto prepared = run_until_done(context_, connection.prepare(std::move(requests)));
    if (!prepared) throw std::runtime_error(prepared.error().message);
    // The writer needs the parameter types reported by the prepare step, so it cannot be made any
    // earlier.
    db::postgres::ParamWriter writer(prepared->front().param_types);
    write(writer);
    auto params = std::move(writer).finish();
    if (!params) throw std::runtime_error(params.error().message);
    auto result = run_until_done(context_, connection.execute(prepared->front(), *params));
    if (!result) throw std::runtime_error(result.error().message);
    // The server sends a plan as one row per line.
    auto lines = db::postgres::texts_from_result(result->get());
    if (!lines || lines->empty()) throw std::runtime_error("no plan");
    std::string plan;
    for (const auto& line : *lines) plan += line + "\n";
    return plan;
  }

  // Members are destroyed in reverse order: the adapter goes first, while the context its
  // connection runs on still exists, and the database goes last, once nothing here is connected to
  // it.
  PgDatabase db_;
  net::io_context context_;
  std::unique_ptr<db::postgres::PostgresAdapter> adapter_;
};

using varrow::testing::at;

}  // namespace

// Walks up to three pages of each filter and compares every page with the one plain_listing gives
// for the same conditions and the same last record.
TEST_F(PgSearchEquivalence, SameRecordsInTheSameOrderPageAfterPage) {
  auto filter = [](auto set) {
    db::LogFilter f;
    set(f);
    return f;
  };
  // Rare by construction: only messages with i % 6 = 0 carry a request id, and of i = 160 to 163,
  // which share i / 4 = 40, only 162 qualifies.
  const std::string some_id = db_.query_value("SELECT substr(md5('40'), 1, 12)").value();
  const db::LogFilter filters[] = {
      {},
      // Texts: a rare id, one that is nowhere, words, case, anchors, escapes,
      // patterns without a three-character run, alternation, classes, groups.
      filter([&](auto& f) { f.search_regex = some_id; }),
      filter([&](auto& f) { f.search_regex = "request_id=" + some_id; }),
      filter([](auto& f) { f.search_regex = "deadbeef4242"; }),
      filter([](auto& f) { f.search_regex = "disk"; }),
      filter([](auto& f) { f.search_regex = "Disk"; }),
      filter([](auto& f) { f.search_regex = "^Disk full on /dev/sdb"; }),
      filter([](auto& f) { f.search_regex = "TIMEOUT calling ledger [0-9a-f]{3}"; }),
      filter([](auto& f) { f.search_regex = "."; }),
      filter([](auto& f) { f.search_regex = "a|b"; }),
      filter([](auto& f) { f.search_regex = "^$"; }),
      filter([](auto& f) { f.search_regex = "a\\.b\\|c \\(x\\) \\[y\\] \\\\ 1"; }),
      filter([](auto& f) { f.search_regex = "(?i)disk full"; }),
      filter([](auto& f) { f.search_regex = "users/4(2|3) 200"; }),
      filter([](auto& f) { f.search_regex = "user 29[0-9] logged"; }),
      filter([](auto& f) { f.search_regex = "us+er 1 "; }),
      // Metadata: strings, numbers and their spellings, booleans, containers,
      // null members, missing keys, other top-level values, hostile keys.
      filter([](auto& f) {
        f.meta = {{"host", "h3"}};
      }),
      filter([](auto& f) {
        // Metadata values keep their case: this finds the literal 'H1' rows and none of the 'h1'
        // ones.
        f.meta = {{"host", "H1"}};
      }),
      filter([](auto& f) {
        f.meta = {{"n", "5"}};
      }),
      filter([](auto& f) {
        f.meta = {{"n", "5.0"}};
      }),
      filter([](auto& f) {
        f.meta = {{"n", "2.50"}};
      }),
      filter([](auto& f) {
        f.meta = {{"n", "2.5"}};
      }),
      filter([](auto& f) {
        f.meta = {{"n", "05"}};
      }),
      filter([](auto& f) {
        // Rows with n = 0 exist, and a comparison by number would take them for -0; as text they
        // differ.
        f.meta = {{"n", "-0"}};
      }),
      filter([](auto& f) {
        // Finds the boolean true as well as the string 'true', because ->> gives the same text for
        // both.
        f.meta = {{"ok", "true"}};
      }),
      filter([](auto& f) {
        f.meta = {{"ok", "false"}};
      }),
      filter([](auto& f) {
        // The space after the colon matters: it is how jsonb prints an object, and the comparison
        // is with that text.
        f.meta = {{"nested", "{\"a\": 1}"}};
      }),
      filter([](auto& f) {
        f.meta = {{"arr", "[1, 2]"}};
      }),
      filter([](auto& f) {
        f.meta = {{"host", "null"}};
      }),
      filter([](auto& f) {
        f.meta = {{"host", ""}};
      }),
      filter([](auto& f) {
        f.meta = {{"missing", "x"}};
      }),
      filter([](auto& f) {
        f.meta = {{"k'\"\\", "v'\"\\"}};
      }),
      filter([](auto& f) {
        f.meta = {{"host", "h1"}, {"n", "1"}};
      }),
      // Applications, time bounds, and everything together.
      filter([](auto& f) {
        f.apps = std::vector<std::string>{"web", "Web"};
      }),
      filter([](auto& f) { f.apps = std::vector<std::string>{}; }),
      filter([](auto& f) { f.apps = std::vector<std::string>{" web"}; }),
      filter([](auto& f) {
        // Rows 540 to 542 have log_t at exactly 03:00 (i / 3 = 180 minutes), so a bound that let
        // equal times in would show up here.
        f.min_time = at("2026-01-01T03:00:00Z");
        f.max_time = at("2026-01-01T09:30:00Z");
      }),
      filter([](auto& f) {
        f.apps = std::vector<std::string>{"web", "db"};
        f.search_regex = "disk|user";
        f.meta = {{"host", "h2"}};
        f.min_time = at("2026-01-01T01:00:00Z");
      }),
  };
  for (const db::LogFilter& start : filters) {
    const std::string conditions = plain_conditions(start);
    // Paging changes only this copy; `conditions` was made from `start` and stays the same for all
    // pages.
    db::LogFilter filter = start;
    for (int page = 0; page < 3; ++page) {
      auto listed = list(filter);
      ASSERT_TRUE(listed) << conditions << ": " << listed.error().message;
      // The literal NULL is what plain_listing tests for to recognise the first page.
      const std::string last = filter.last_loaded_record ? std::to_string(*filter.last_loaded_record) : "NULL";
      // string_agg over no rows is NULL, which stands for the same empty page as an empty ids()
      // string.
      const std::string expected = db_.query_value(plain_listing(conditions, last)).value_or("");
      ASSERT_EQ(ids(*listed), expected) << conditions << ", page " << page;
      // A page of fewer than 70 is the last one. Leaving here also keeps back() below from being
      // called on an empty page.
      if (listed->size() < 70) break;
      filter.last_loaded_record = listed->back().id;
    }
  }
}

// Each pattern joins zq7xw9, which no stored message contains, to one fault: an open group, a
// trailing backslash, a reversed range or reversed repeat bounds. An empty list instead of an
// error would mean the server never got to judge the pattern.
TEST_F(PgSearchEquivalence, PatternsTheServerRefusesFailAsBefore) {
  // A pattern with a rare run is searched through its trigrams, and its
  // fault must not hide behind an index that finds nothing.
  for (const char* pattern : {"zq7xw9(", "zq7xw9\\", "[z-a]zq7xw9", "zq7xw9{2,1}"}) {
    db::LogFilter filter;
    filter.search_regex = pattern;
    auto listed = list(filter);
    EXPECT_FALSE(listed) << pattern;
    // Looks for the server's own complaint, so that a failure of some other kind does not pass.
    if (!listed) EXPECT_NE(listed.error().message.find("regular expression"), std::string::npos) << pattern;
  }
}

// Adds 60000 rows, then checks the plans for a rare text, a rare metadata value and the list of
// applications, and finally the list itself.
TEST_F(PgSearchEquivalence, RareSearchesUseTheirIndexesAndTheApplicationsListSkipsRows) {
  // Enough rows that reading them all costs the planner more than an index:
  // access lines with ids, the common shape of stored messages.
  db_.execute(R"SQL(
    INSERT INTO log_records (level, log_t, app, metadata, msg)
    SELECT 1, '2026-02-01T00:00:00Z'::timestamptz + i * interval '1 second', 'web',
           CASE WHEN i % 20000 = 0 THEN '{"canary": "build-7f3a"}'::jsonb ELSE jsonb_build_object('host', 'h' || i % 7) END,
           'GET /api/v1/users/' || i % 500 || ' 200 request_id=' || md5(i::text)
    FROM generate_series(1, 60000) AS i;
    ANALYZE log_records;
  )SQL");
  // Now in two messages: row 162 of the fill and row 40 of the new ones, whose ids are md5(i) in
  // full. Some 60500 messages share the "request_id=" in front of it.
  const std::string some_id = db_.query_value("SELECT substr(md5('40'), 1, 12)").value();
  db::LogFilter rare_text;
  rare_text.search_regex = "request_id=" + some_id;
  const std::string text_plan = plan_of(rare_text);
  EXPECT_NE(text_plan.find("log_records_msg_trgm_idx"), std::string::npos) << text_plan;
  // The index is asked for rare trigrams of the id ("~~" is LIKE), never for
  // the common "req" that most messages hold.
  EXPECT_NE(text_plan.find("~~"), std::string::npos) << text_plan;
  EXPECT_EQ(text_plan.find("%req%"), std::string::npos) << text_plan;

  db::LogFilter rare_meta;
  // Held by three rows, i = 20000, 40000 and 60000.
  rare_meta.meta = {{"canary", "build-7f3a"}};
  const std::string meta_plan = plan_of(rare_meta);
  EXPECT_NE(meta_plan.find("log_records_metadata_idx"), std::string::npos) << meta_plan;

  // The applications list descends the application index once per name.
  const std::string apps_plan = explain(
      "EXPLAIN WITH RECURSIVE names(app) AS ("
      "(SELECT app FROM log_records ORDER BY app LIMIT 1) UNION ALL "
      "SELECT (SELECT r.app FROM log_records r WHERE r.app > n.app ORDER BY r.app LIMIT 1) "
      "FROM names n WHERE n.app IS NOT NULL) SELECT app FROM names WHERE app IS NOT NULL",
      [](auto&) {});
  // Each step looks up the smallest name above the previous one. After the last name the lookup
  // gives NULL, and the IS NOT NULL in the recursive part ends it.
  EXPECT_NE(apps_plan.find("log_records_app_time_idx"), std::string::npos) << apps_plan;
  EXPECT_EQ(apps_plan.find("Seq Scan"), std::string::npos) << apps_plan;

  auto apps = run_until_done(context_, adapter_->get_apps());
  ASSERT_TRUE(apps) << apps.error().message;
  // In byte order, as std::sort puts them: space, capitals, small letters. Sorting here keeps the
  // check independent of the order the database's collation gives.
  std::vector<std::string> expected{" web", "Web", "cache", "db", "web"};
  auto sorted = *apps;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
}

// Runs each query string through the feed's decoder into one filter, then applies that filter
// twice: in memory by FeedFilter over all records, and in SQL by get_logs_after. Both must pick
// the same ids.
TEST_F(PgSearchEquivalence, TheLiveMatcherKeepsWhatTheStoreKeeps) {
  // Every stored record, and for each filter the ones the store replays.
  auto all = run_until_done(context_, adapter_->get_logs_after(0, db::LogFilter{}, 10'000));
  ASSERT_TRUE(all) << all.error().message;
  // The limit of 10'000 must not cut anything off, or the two sides would be compared over
  // different records.
  ASSERT_EQ(all->size(), 3000u);
  // Written as they appear in a URL, since decode() takes them in that form: %5E%24 is ^$ and a
  // plus is a space.
  const char* queries[] = {
      "search_regex=disk",
      "search_regex=%5EDisk+full+on+%2Fdev%2Fsd%5Bab%5D",
      "search_regex=TIMEOUT.*%5B0-9a-f%5D%7B3%7D",
      "search_regex=a%5C.b%5C%7Cc",
      "search_regex=(%3Fi)disk+FULL",
      "search_regex=%5E%24",
      "search_regex=user+(1%7C2)%5Cd+logged",
      "search_regex=%5Cs%5Cd%5Cd%5Cs",
      "search_regex=slow%3A.at",
      "meta[]=n:5&meta[]=host:H1",
      "meta[]=n:2.50",
      "meta[]=ok:true",
      "meta[]=nested:%7B%22a%22%3A+1%7D",
      "meta[]=k'%22%5C:v'%22%5C",
      // Not " web": a live record's name is trimmed, the store compares the
      // name as stored (the README names the difference).
      "apps[]=db&apps[]=Web&min_level=2",
      "min_time=2026-01-01T03:00:00Z&max_time=2026-01-01T09:30:00Z&search_regex=user",
  };
  for (const char* query : queries) {
    auto decoded = filter::FeedQuery::decode(query);
    ASSERT_TRUE(decoded) << query;
    auto wanted = filter::to_filter(std::move(*decoded));
    ASSERT_TRUE(wanted) << query;
    auto matcher = feed::FeedFilter::make(*wanted);
    // Two checks: the call must succeed, and the pointer it gives must not be null, as it is
    // dereferenced for each record below.
    ASSERT_TRUE(matcher && *matcher) << query;
    auto stored = run_until_done(context_, adapter_->get_logs_after(0, *wanted, 10'000));
    ASSERT_TRUE(stored) << query << ": " << stored.error().message;
    std::vector<LogRecord> matched;
    // Going through `all` in order keeps the matches in the store's replay order, which ids()
    // compares too.
    for (const LogRecord& record : *all) {
      if ((*matcher)->matches(record)) matched.push_back(record);
    }
    EXPECT_EQ(ids(matched), ids(*stored)) << query;
  }
}
