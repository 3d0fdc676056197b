// The volume over time against a real server: counted from the rollup and
// from the records alike, each answer checked against a count made here from
// the rows themselves, and the rollup kept exact by every statement that
// writes records.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "db/postgres/connection.hpp"
#include "db/postgres/retention.hpp"
#include "pg/store_helpers.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/pg_fixture.hpp"
#include "support/records.hpp"

namespace net = boost::asio;
using namespace varrow;
using namespace varrow::testing;
using std::chrono::seconds;

namespace {

// Compares the adapter's get_volume with a count made in the test process. Rows written by plain
// SQL and through the adapter are read back by rows_of, counted by expected_volume under the same
// filter and width, and set beside the span and buckets of the answer. A second comparison runs
// inside the database, where rollup_drift sets log_volume against a fresh fill. The fixture gives
// each test a database, an io_context and an adapter, and its volume() drives the asynchronous
// call to the end. The rows have to be read back after the last write to log_records, because the
// expected counts come from that snapshot.
constexpr std::int64_t kMicros = 1'000'000;

using varrow::testing::at;

// Rounds toward minus infinity where C++ division rounds toward zero, so an instant before 1970
// falls in the bucket that starts at or before it. With b = 60, -61 / 60 is -1 with a remainder of
// -1, which gives -2, while 61 gives 1. It expects b to be positive.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && a < 0 ? 1 : 0); }

// One stored row as the volume sees it.
struct Row {
  // Microseconds since 1970, taken from log_t or, where that is null, from create_t.
  std::int64_t micros;  // effective time
  std::string app;
  int level;
  std::string msg;
  // Empty when the metadata has no host.
  std::string host;
};

// The whole table comes back as one string, split here into rows at byte 30 and into fields at
// byte 31. concat_ws skips null arguments, so the host is coalesced to an empty string. The rows
// have no fixed order, which does not matter to a count.
std::vector<Row> rows_of(const PgDatabase& db) {
  // Fields joined by a byte no generated text holds.
  const auto text = db.query_value(
      "SELECT string_agg(concat_ws(chr(31), (extract(epoch FROM COALESCE(log_t, create_t)) * 1000000)::int8, app, "
      "level, msg, COALESCE(metadata->>'host', '')), chr(30)) FROM log_records");
  std::vector<Row> rows;
  // string_agg over no rows is null, so an empty table ends here with an empty list.
  if (!text) return rows;
  std::stringstream all(*text);
  for (std::string line; std::getline(all, line, '\x1e');) {
    std::stringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; std::getline(fields, field, '\x1f');) f.push_back(field);
    // getline yields nothing after a final separator, so a row with an empty host, such as one
    // with '{}' as metadata, splits into four fields. Growing the list to five gives it back its
    // empty host and keeps f[4] valid.
    f.resize(5);
    rows.push_back(Row{std::stoll(f[0]), f[1], std::stoi(f[2]), f[3], f[4]});
  }
  return rows;
}

// The answer counted here. The text filters used by the cases are plain
// words and one host pair, so that a substring test matches as the server's
// regular expression does.
db::Volume expected_volume(const std::vector<Row>& rows, const db::LogFilter& filter, std::int64_t width_s) {
  // Row times and filter bounds are in microseconds while widths are given in seconds, so the
  // width is scaled once here.
  const std::int64_t width = width_s * kMicros;
  // Keyed by bucket start, so the buckets come out in ascending order, and a bucket without a
  // counted row has no entry.
  std::map<std::int64_t, std::array<std::int64_t, 4>> buckets;
  std::optional<std::int64_t> oldest, newest;
  for (const Row& r : rows) {
    // Both bounds are exclusive: a row exactly on min_time or max_time is left out.
    if (filter.min_time && r.micros <= filter.min_time->unix_micros()) continue;
    if (filter.max_time && r.micros >= filter.max_time->unix_micros()) continue;
    // An absent list and an empty one both mean no restriction. Names are compared exactly, so '
    // web ' and 'web' are two applications.
    if (filter.apps && !filter.apps->empty() &&
        std::find(filter.apps->begin(), filter.apps->end(), r.app) == filter.apps->end()) {
      continue;
    }
    if (filter.search_regex && r.msg.find(*filter.search_regex) == std::string::npos) continue;
    bool meta_ok = true;
    // The pairs are joined by AND, and a pair with a key other than host matches no row, since Row
    // carries no other metadata.
    for (const auto& [key, value] : filter.meta) meta_ok = meta_ok && key == "host" && r.host == value;
    if (!meta_ok) continue;
    // Taken before the level check below, so a row of level 7 that passes the filter can still
    // stretch the span although no bucket counts it.
    oldest = std::min(oldest.value_or(r.micros), r.micros);
    newest = std::max(newest.value_or(r.micros), r.micros);
    if (r.level < 0 || r.level > 3) continue;
    // Buckets are aligned to 1970-01-01 UTC, a Thursday. With a width of 604800 a row of
    // 2021-03-03 therefore falls in the week starting 2021-02-25, and one of 2021-03-04 in the
    // week starting that very day.
    buckets[floor_div(r.micros, width) * width][static_cast<std::size_t>(r.level)]++;
  }
  db::Volume volume;
  // A given bound is excluded, so the first instant that can count is one microsecond after
  // min_time, and the last is one before max_time. An open side takes the oldest or newest
  // matching row instead.
  const auto first = filter.min_time ? std::optional(filter.min_time->unix_micros() + 1) : oldest;
  const auto last = filter.max_time ? std::optional(filter.max_time->unix_micros() - 1) : newest;
  // With an open side and no matching row one end is unknown, and the span keeps its default
  // value. The case of an application nobody sent ends up here.
  if (first && last) volume.span = db::buckets_spanned(*first, *last, seconds(width_s));
  for (const auto& [start, counts] : buckets) {
    volume.buckets.push_back(db::VolumeBucket{DateTime::from_unix_micros(start), counts});
  }
  return volume;
}

// Adds the four levels over all buckets, which gives the number of rows an answer counted.
std::int64_t total(const db::Volume& volume) {
  std::int64_t sum = 0;
  for (const auto& b : volume.buckets) sum += b.counts[0] + b.counts[1] + b.counts[2] + b.counts[3];
  return sum;
}

// What the rollup would hold if it were filled now from the records: the
// fill statement of sql/schema.sql.
constexpr const char* kFreshRollup =
    "SELECT w.width_s, date_bin(w.width_s * interval '1 second', COALESCE(log_t, create_t), "
    "timestamptz '1970-01-01 00:00:00+00') AS bucket, app, "
    "count(*) FILTER (WHERE level = 0) AS debug, count(*) FILTER (WHERE level = 1) AS info, "
    "count(*) FILTER (WHERE level = 2) AS warning, count(*) FILTER (WHERE level = 3) AS error "
    "FROM log_records, (VALUES (60), (3600), (86400)) AS w(width_s) WHERE level BETWEEN 0 AND 3 GROUP BY 1, 2, 3";

// Rows of the rollup that a fresh fill would not have, and the reverse.
std::string rollup_drift(const PgDatabase& db) {
  // EXCEPT is run in both directions because one alone misses half of the differences. A bucket
  // holding info = 5 where the records give 4 shows up as 1 extra and 1 missing, and a bucket that
  // should not exist as 1 extra. A null result turns into "?", which equals no expected text.
  return db
      .query_value(
          fmt::format("SELECT (SELECT count(*) FROM (SELECT width_s, bucket, app, debug, info, warning, error FROM "
                      "log_volume EXCEPT {0}) AS extra) || ' extra, ' || (SELECT count(*) FROM ({0} EXCEPT "
                      "SELECT width_s, bucket, app, debug, info, warning, error FROM log_volume) AS missing) "
                      "|| ' missing'",
                      kFreshRollup))
      .value_or("?");
}

// Rows at arbitrary microseconds over four days from 2021-03-03, a ninth of
// them without log_t (counted by create_t), four applications (one stored
// with white space around it, matched exactly), levels 0 to 3 and a few 7s
// that no bucket counts.
std::string generated_rows_sql(int from, int to) {
  // Each row depends on i alone, its time being a seeded hash of i, so every run stores the same
  // rows, and both ends of the range are included. For i = 9 that means level 1, no log_t,
  // application 'db', host 'db1' and 'cpu hot'. Where log_t is present, create_t lies two days
  // later, so counting by the wrong column would put the row in another bucket.
  return fmt::format(
      "INSERT INTO log_records (level, log_t, create_t, app, metadata, msg) "
      "SELECT CASE WHEN i % 97 = 0 THEN 7 ELSE i % 4 END, "
      "CASE WHEN i % 9 = 0 THEN NULL ELSE t END, "
      "CASE WHEN i % 9 = 0 THEN t ELSE t + interval '2 days' END, "
      "(ARRAY['web', 'db', 'cache', ' web '])[1 + i / 7 % 4], "
      "jsonb_build_object('host', 'db' || (i % 2)), "
      "CASE WHEN i % 5 = 0 THEN 'disk full' ELSE 'cpu hot' END "
      "FROM (SELECT i, timestamptz '2021-03-03T00:00:00Z' + (abs(hashint8extended(i, 7)) % {2}) * interval '1 "
      "microsecond' "
      "AS t FROM generate_series({0}, {1}) AS i) AS g",
      from, to, 4LL * 86400 * kMicros);
}

// Even i gives 'cache' with levels 0 and 2, odd i gives 'web' with levels 1 and 3. Four
// consecutive values cover all levels.
LogRequest request_at(std::int64_t micros, int i) {
  LogRequest r;
  r.lvl = static_cast<Level>(i % 4);
  r.log_t = DateTime::from_unix_micros(micros);
  r.app = i % 2 ? "web" : "cache";
  r.meta = nlohmann::json{{"host", "db1"}};
  r.msg = "stored by the service";
  return r;
}

class PgVolume : public ::testing::Test {
 protected:
  // Runs the coroutine to its end on the fixture's context. The default limit stays out of the
  // way: the rows of store_mixed_rows lie within five days, at most 432,000 buckets of one second.
  Result<db::Volume, db::Error> volume(const db::LogFilter& filter, std::int64_t width_s,
                                       std::int64_t max_buckets = 1'000'000) {
    return run_until_done(context_, adapter_->get_volume(filter, seconds(width_s), max_buckets));
  }

  // Every way records reach the table: the service's grouped and single
  // inserts, a plain multi-row insert; then retention's delete and an update.
  void store_mixed_rows() {
    // Inserted first, in one statement, so a single insert has to spread its counts over many
    // buckets and applications.
    db_.execute(generated_rows_sql(1, 1500));
    // Rows on the boundaries of minutes, hours and days, and on bounds the
    // cases use: a bound excludes its own instant, a boundary belongs to the
    // bucket it starts.
    db_.execute(
        "INSERT INTO log_records (level, log_t, app, metadata, msg) SELECT 1, t::timestamptz, 'web', '{}', 'edge' "
        "FROM unnest(ARRAY['2021-03-04T10:00:00Z', '2021-03-04T10:05:00Z', '2021-03-05T00:00:00Z', "
        "'2021-03-05T19:41:00Z', '2021-03-05T19:00:00Z', '2021-03-03T07:14:00Z', '2021-03-03T07:13:27.123456Z', "
        "'2021-03-04T08:30:59Z', '2021-03-04T08:58:00Z']) AS t");
    std::vector<LogRequest> group;
    for (int i = 0; i < 300; ++i) {
      // The step is about 16 minutes 37 seconds, so 300 records run from 2021-03-04 06:00 to
      // 2021-03-07 16:48. The LL suffix matters, as the product outgrows a 32-bit int from i = 3
      // on.
      group.push_back(request_at(at("2021-03-04T06:00:00Z").unix_micros() + i * 997'003'001LL, i));
      // 300 is a multiple of 100, so the last group is stored too. With another count the
      // remainder would never be sent.
      if (group.size() == 100) {
        auto stored = run_until_done(context_, adapter_->store_logs(group));
        // ASSERT in a helper returns from the helper alone. The calling test goes on, though it is
        // already marked as failed.
        ASSERT_TRUE(stored) << stored.error().message;
        group.clear();
      }
    }
    // Five single inserts at one instant hit the same buckets, so later ones must add to a rollup
    // row that is already there: 'cache' gets two debug and one warning, 'web' one info and one
    // error.
    for (int i = 0; i < 5; ++i) {
      auto stored =
          run_until_done(context_, adapter_->store_log(request_at(at("2021-03-05T12:34:56.789Z").unix_micros(), i)));
      ASSERT_TRUE(stored) << stored.error().message;
    }
    // All of it is years old: the 200 oldest go.
    auto deleted =
        run_until_done(context_, db::postgres::delete_expired_batch(adapter_->connection(), seconds(86400), 200));
    ASSERT_TRUE(deleted) << deleted.error().message;
    ASSERT_EQ(*deleted, 200u);
    // Changes time and application together, so a count must leave one bucket and enter another.
    // Rows without log_t keep it null, as null plus an interval is null, and change their
    // application only.
    db_.execute(
        "UPDATE log_records SET log_t = log_t + interval '5 hours 17 seconds', app = 'moved' WHERE id % 13 = 0");
  }

  PgDatabase db_;
  net::io_context context_;
  // Declared last because its initializer uses the two members above, and so it is destroyed
  // before the context and the database.
  std::unique_ptr<db::postgres::PostgresAdapter> adapter_ = open_adapter(context_, db_.config());
};

// A missing bound or list stays unset in the filter. An empty list of applications is passed on as
// such, which one of the cases relies on.
db::LogFilter filter_of(std::optional<const char*> min, std::optional<const char*> max,
                        std::optional<std::vector<std::string>> apps = std::nullopt) {
  db::LogFilter f;
  if (min) f.min_time = at(*min);
  if (max) f.max_time = at(*max);
  f.apps = std::move(apps);
  return f;
}

}  // namespace

TEST_F(PgVolume, EveryAnswerEqualsACountOfTheRowsWhateverTheFilterTheWidthAndWhereTheBoundsFall) {
  store_mixed_rows();
  // One snapshot serves all comparisons, since nothing below writes records.
  const std::vector<Row> rows = rows_of(db_);
  // 1500 generated, 9 on boundaries, 300 in groups and 5 single make 1814, less the 200 deleted:
  // 1614.
  ASSERT_GT(rows.size(), 1500u);

  using Apps = std::vector<std::string>;
  // Takes the filter by value, lets the callable change that copy and returns it, so a case can
  // add fields filter_of has no parameter for.
  auto with = [](db::LogFilter f, auto set) {
    set(f);
    return f;
  };
  struct Case {
    const char* name;
    db::LogFilter filter;
  };
  // The row stored at 10:05:00Z lies exactly on the upper bound of the third case and must not be
  // counted there. The bounds at another offset are 03:37:00.5Z on March 4 and 04:00:00Z on March
  // 5.
  const Case cases[] = {
      {"no filter", {}},
      {"bounds mid-minute, days apart", filter_of("2021-03-03T07:13:27.123456Z", "2021-03-05T19:41:08.654321Z")},
      {"bounds on minute boundaries", filter_of("2021-03-03T10:00:00Z", "2021-03-04T10:05:00Z")},
      {"bounds on day boundaries", filter_of("2021-03-04T00:00:00Z", "2021-03-06T00:00:00Z")},
      {"bounds within one minute", filter_of("2021-03-04T08:30:05.5Z", "2021-03-04T08:30:59.000001Z")},
      {"bounds within one hour", filter_of("2021-03-04T08:01:05.5Z", "2021-03-04T08:58:00.25Z")},
      {"lower bound only, mid-second", filter_of("2021-03-05T23:59:59.999999Z", std::nullopt)},
      {"upper bound only, mid-minute", filter_of(std::nullopt, "2021-03-03T18:00:30.5Z")},
      {"bounds at another offset", filter_of("2021-03-04T09:07:00.5+05:30", "2021-03-05T01:00:00-03:00")},
      {"bounds after every record", filter_of("2021-03-10T00:00:00Z", std::nullopt)},
      {"one application", filter_of(std::nullopt, std::nullopt, Apps{"web"})},
      {"an application stored with white space",
       filter_of("2021-03-03T12:00:00.5Z", "2021-03-06T12:00:00.5Z", Apps{" web ", "db"})},
      {"an empty list of applications", filter_of("2021-03-04T03:03:03Z", std::nullopt, Apps{})},
      {"an application nobody sent", filter_of(std::nullopt, std::nullopt, Apps{"nobody"})},
      {"a word of the message",
       with(filter_of("2021-03-04T01:02:03.5Z", std::nullopt), [](auto& f) { f.search_regex = "disk"; })},
      {"a metadata pair", with(filter_of(std::nullopt, "2021-03-05T05:05:05.5Z", Apps{"web"}),
                               [](auto& f) {
                                 f.meta = {{"host", "db1"}};
                               })},
  };
  // Seconds, minutes, hours and days, and widths that no rollup row fits.
  const std::int64_t widths[] = {1, 90, 60, 300, 3600, 7200, 86400, 604800};
  for (const auto& c : cases) {
    // The rollup has rows of 60, 3600 and 86400 seconds. 300, 7200 and 604800 can be summed from
    // those, while 1 and 90 are no multiple of a minute.
    for (const std::int64_t width_s : widths) {
      SCOPED_TRACE(fmt::format("{}, width {} s", c.name, width_s));
      auto counted = volume(c.filter, width_s);
      ASSERT_TRUE(counted) << counted.error().message;
      const db::Volume expected = expected_volume(rows, c.filter, width_s);
      // The span is checked apart from the buckets, since it also covers stretches without rows,
      // which have no bucket to compare.
      EXPECT_EQ(counted->span, expected.span);
      EXPECT_EQ(counted->buckets, expected.buckets)
          << "counted " << total(*counted) << ", expected " << total(expected);
    }
  }
}

TEST_F(PgVolume, TheRollupFollowsInsertsDeletesUpdatesAndTruncation) {
  store_mixed_rows();
  EXPECT_EQ(rollup_drift(db_), "0 extra, 0 missing");
  // A bucket emptied by a delete or an update must lose its row, not stay behind with zeros, and
  // no count may fall below zero.
  EXPECT_EQ(db_.query_value("SELECT count(*) FROM log_volume WHERE least(debug, info, warning, error) < 0 "
                            "OR debug + info + warning + error = 0"),
            "0");
  // Row-level triggers do not fire on TRUNCATE in PostgreSQL, so this path needs a trigger of its
  // own.
  db_.execute("TRUNCATE log_records");
  EXPECT_EQ(db_.query_value("SELECT count(*) FROM log_volume"), "0");
}

// Marks each width of the rollup with its own surplus in one bucket that whole
// rows cover: an answer shows which rows it was counted from.
TEST_F(PgVolume, TheFilterAndTheWidthChooseBetweenTheRollupAndTheRecords) {
  db_.execute(generated_rows_sql(1, 400));
  const std::vector<Row> rows = rows_of(db_);
  // Writes log_volume directly and leaves log_records alone, so the expected counts do not change.
  // The conflict clause adds the surplus to a bucket that already has a row.
  db_.execute(
      "INSERT INTO log_volume AS v (width_s, bucket, app, debug, info, warning, error) VALUES "
      "(60, '2021-03-04T12:30:00Z', 'web', 0, 1000, 0, 0), (3600, '2021-03-04T12:00:00Z', 'web', 0, 100, 0, 0), "
      "(86400, '2021-03-04T00:00:00Z', 'web', 0, 10, 0, 0) "
      "ON CONFLICT (width_s, bucket, app) DO UPDATE SET info = v.info + EXCLUDED.info");
  struct Case {
    const char* name;
    db::LogFilter filter;
    std::int64_t width_s;
    // 1000 means counted from minute rows, 100 from hour rows, 10 from day rows and 0 from the
    // records.
    std::int64_t surplus;
  };
  db::LogFilter by_word;
  // Matches every generated message, so the filter changes no count, yet the rollup stores no
  // messages and cannot answer it.
  by_word.search_regex = "[a-z]";
  const Case cases[] = {
      {"minutes", {}, 60, 1000},
      {"five minutes", filter_of("2021-03-04T11:00:00.5Z", "2021-03-04T14:00:00.5Z"), 300, 1000},
      {"hours", {}, 3600, 100},
      {"two hours, bounded",
       filter_of("2021-03-03T11:00:00.5Z", "2021-03-05T14:00:00.5Z", std::vector<std::string>{"web"}), 7200, 100},
      {"days", {}, 86400, 10},
      {"a bucket of seconds", {}, 30, 0},
      {"a text filter", by_word, 3600, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counted = volume(c.filter, c.width_s);
    ASSERT_TRUE(counted) << counted.error().message;
    // expected_volume would look for "[a-z]" as a plain substring, find it nowhere and count
    // nothing, so the copy drops the pattern.
    db::LogFilter unfiltered = c.filter;
    unfiltered.search_regex.reset();  // every generated message has a letter
    EXPECT_EQ(total(*counted), total(expected_volume(rows, unfiltered, c.width_s)) + c.surplus);
  }
}

TEST_F(PgVolume, ASchemaWithoutTheRollupIsCountedFromTheRecords) {
  // The triggers go together with the table: left in place, they would fire on the insert below
  // and write to a table that is gone.
  db_.execute(
      "DROP TRIGGER log_volume_insert ON log_records; DROP TRIGGER log_volume_delete ON log_records; "
      "DROP TRIGGER log_volume_update ON log_records; DROP TRIGGER log_volume_truncate ON log_records; "
      "DROP TABLE log_volume");
  db_.execute(generated_rows_sql(1, 600));
  const std::vector<Row> rows = rows_of(db_);
  // The fixture opened its adapter while the rollup existed, so another is opened against the
  // reduced schema.
  adapter_ = open_adapter(context_, db_.config());
  for (const auto& f : {db::LogFilter{}, filter_of("2021-03-04T01:00:00.5Z", "2021-03-05T01:00:00.5Z",
                                                   std::vector<std::string>{"db"})}) {
    // Both are widths the rollup would have served.
    for (const std::int64_t width_s : {60, 3600}) {
      auto counted = volume(f, width_s);
      ASSERT_TRUE(counted) << counted.error().message;
      EXPECT_EQ(counted->buckets, expected_volume(rows, f, width_s).buckets);
    }
  }
}

TEST_F(PgVolume, ARangeOfMoreBucketsThanAllowedIsMeasuredButNotCounted) {
  db_.execute(generated_rows_sql(1, 300));
  const std::vector<Row> rows = rows_of(db_);
  struct Case {
    const char* name;
    db::LogFilter filter;
    std::int64_t width_s;
  };
  const Case cases[] = {
      {"open range from the rollup", {}, 60},
      {"open above, from the records", filter_of("2021-03-04T00:00:00Z", std::nullopt), 1},
      {"bounded", filter_of("2021-03-01T00:00:00Z", "2021-03-09T00:00:00Z", std::vector<std::string>{"web"}), 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is derived from the expected span, so the two requests below sit on either side of
    // the boundary: span - 1 is refused, span itself is answered. The bounded case covers eight
    // days, which is 192 hours.
    const std::int64_t span = expected_volume(rows, c.filter, c.width_s).span;
    ASSERT_GT(span, 10);
    auto refused = volume(c.filter, c.width_s, span - 1);
    // Too many buckets is no error: the call succeeds and carries the true span with an empty
    // list.
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->span, span);
    EXPECT_TRUE(refused->buckets.empty());
    auto answered = volume(c.filter, c.width_s, span);
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_FALSE(answered->buckets.empty());
  }
}

// Two writers storing groups that share buckets, their applications in
// opposite orders, at the same time: neither fails (no deadlock between their
// rollup upserts) and the rollup counts every row once.
TEST_F(PgVolume, ConcurrentWritersKeepTheRollupExact) {
  // A second connection, so that the two writers are separate sessions whose transactions can
  // overlap.
  auto other = open_adapter(context_, db_.config());
  std::vector<std::string> failures;
  int finished = 0;
  // The coroutine reaches its captures through this lambda object, so the object and the locals it
  // refers to must outlive both runs.
  auto writer = [&](db::postgres::PostgresAdapter& store, bool reversed) -> net::awaitable<void> {
    static const std::vector<std::string> apps{"a", "b", "c", "d", "e", "f", "g", "h"};
    for (int batch = 0; batch < 30; ++batch) {
      std::vector<LogRequest> group;
      for (int i = 0; i < 64; ++i) {
        // Offsets of 0 to 140 seconds fall in three minutes, and eight applications make 24 minute
        // buckets a batch, the same ones for both writers. For i = 10 the time is 10:00:40 and the
        // application 'b', or 'g' when reversed.
        LogRequest r = request_at(at("2021-03-04T10:00:00Z").unix_micros() + (i % 8) * 20 * kMicros, i);
        r.app = apps[reversed ? 7 - i / 8 : i / 8];
        group.push_back(std::move(r));
      }
      auto stored = co_await store.store_logs(group);
      // Collected and checked at the end, because an ASSERT holds a plain return, which a
      // coroutine does not allow.
      if (!stored) failures.push_back(stored.error().message);
    }
    // Counted even when a batch failed, so the wait below ends and the messages get reported.
    ++finished;
  };
  net::co_spawn(context_, writer(*adapter_, false), net::detached);
  net::co_spawn(context_, writer(*other, true), net::detached);
  ASSERT_TRUE(run_until(
      context_, [&] { return finished == 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(failures, std::vector<std::string>{});
  // 2 writers times 30 batches times 64 records.
  EXPECT_EQ(db_.query_value("SELECT count(*) FROM log_records"), "3840");
  EXPECT_EQ(rollup_drift(db_), "0 extra, 0 missing");
}

// A table stored into before the rollup existed: applying the schema counts
// what is there, once, however often it is applied.
TEST(PgVolumeSchema, ApplyingTheSchemaToAnOlderTableFillsTheRollupOnce) {
  PgDatabase db(PgDatabase::Schema::Empty);
  db.execute(
      "CREATE TABLE log_records (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, level smallint NOT NULL, "
      "log_t timestamptz, create_t timestamptz NOT NULL DEFAULT now(), app text NOT NULL, metadata jsonb NOT NULL, "
      "msg text NOT NULL)");
  // Stored while there is neither a rollup nor a trigger, so these rows can reach the rollup only
  // through the fill in the schema.
  db.execute(generated_rows_sql(1, 500));
  std::ifstream file(pg_server().schema_file);
  ASSERT_TRUE(file);
  std::stringstream schema;
  schema << file.rdbuf();
  // The second pass finds the rollup filled. A fill that added its counts again would double them
  // and show as drift.
  for (int applied = 1; applied <= 2; ++applied) {
    SCOPED_TRACE(applied);
    db.execute(schema.str());
    EXPECT_EQ(rollup_drift(db), "0 extra, 0 missing");
  }
  // Numbers not used before. These rows are counted by the triggers the schema installed, not by
  // its fill.
  db.execute(generated_rows_sql(501, 600));
  EXPECT_EQ(rollup_drift(db), "0 extra, 0 missing");
  // One width is enough and needed: each record is counted once per width, so a sum over all three
  // would be three times too high.
  EXPECT_EQ(db.query_value("SELECT sum(debug + info + warning + error) FROM log_volume WHERE width_s = 86400"),
            db.query_value("SELECT count(*) FROM log_records WHERE level BETWEEN 0 AND 3"));
}
