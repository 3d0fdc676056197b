// The PostgreSQL store against a real server: insert, application list,
// column types and the connection itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "pg/store_helpers.hpp"
#include "support/async.hpp"
#include "support/pg_fixture.hpp"

namespace net = boost::asio;
using namespace varrow;
using namespace varrow::testing;
using namespace std::string_literals;
using nlohmann::json;

// The time given as 10:00:00.25 at +02:00 must come back as 08:00:00.250 at offset zero: the same
// instant, moved back two hours. The message mixes quotes, a newline, a backslash, Cyrillic and an
// emoji, so a slip in escaping or encoding on the way in or out breaks the comparison.
TEST(PgStore, StoredRecordComesBackWithTheDatabasesIdAndTimeTrimmedAndAtOffsetZero) {
  PgDatabase db;
  net::io_context context;
  auto adapter = open_adapter(context, db.config());

  // The creation time comes from the server while these bounds come from the test's clock, and it
  // is compared in whole seconds. A row made at 12:00:00.4 counts as 12:00:00, which would fall
  // below a bound of 12:00:00.3, so five seconds of slack are left on both sides.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  auto request = make_request(Level::Warning, "2021-03-04T10:00:00.25+02:00", " web ", json{{"k", "v"}, {"n", 5}},
                              "disk \"full\"\n\\ заполнен 🚀");
  auto stored = run_until_done(context, adapter->store_log(request));
  ASSERT_TRUE(stored) << stored.error().message;
  const auto after = std::chrono::system_clock::now() + std::chrono::seconds(5);

  EXPECT_EQ(stored->lvl, Level::Warning);
  EXPECT_EQ(stored->app, "web");
  ASSERT_TRUE(stored->log_t.has_value());
  EXPECT_EQ(stored->log_t->to_rfc3339(), "2021-03-04T08:00:00.250+00:00");
  EXPECT_EQ(stored->create_t.offset_seconds(), 0);
  const auto create_seconds = std::chrono::sys_seconds(std::chrono::seconds(stored->create_t.unix_seconds()));
  EXPECT_GT(create_seconds, before);
  EXPECT_LT(create_seconds, after);
  EXPECT_EQ(stored->meta, request.meta);
  EXPECT_EQ(stored->msg, request.msg);

  // Texts are written unchanged; trimming happens on reading only.
  EXPECT_EQ(db.query_value("SELECT app FROM log_records WHERE id = " + std::to_string(stored->id)), " web ");
  EXPECT_EQ(db.query_value("SELECT level FROM log_records WHERE id = " + std::to_string(stored->id)), "2");

  // Storing the same request again is not treated as a duplicate: it makes a second row with a
  // higher id.
  auto second = run_until_done(context, adapter->store_log(request));
  ASSERT_TRUE(second);
  EXPECT_GT(second->id, stored->id);
}

// A null meta in the returned record does not show which kind of null the row holds, so the row
// itself is asked. jsonb_typeof gives the text "null" for a stored JSON null, but SQL NULL for a
// missing value, which would not equal that text.
TEST(PgStore, EmptyTextsAndJsonNullAreValuesNotSqlNull) {
  PgDatabase db;
  net::io_context context;
  auto adapter = open_adapter(context, db.config());
  auto stored = run_until_done(
      context, adapter->store_log(make_request(Level::Info, "2021-03-04T09:00:00Z", "", json(nullptr), "")));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(stored->meta.is_null());
  EXPECT_EQ(stored->app, "");
  EXPECT_EQ(stored->msg, "");
  EXPECT_EQ(db.query_value("SELECT jsonb_typeof(metadata) FROM log_records"), "null");
}

// The table may use either JSON type and either text type; the store reads
// and writes both.
struct ColumnTypes {
  // Becomes the last part of the test's name, so it must be unique among the parameters and made
  // of letters, digits and underscores only.
  const char* name;
  // SQL run on the new database before the adapter connects, so the adapter meets the changed
  // column types from the start.
  const char* alter;
};

// Holds no state of its own; it only carries the parameter. Each test body makes its own database,
// so altering the table for one set of types cannot affect another.
class PgStoreColumnTypes : public ::testing::TestWithParam<ColumnTypes> {};

TEST_P(PgStoreColumnTypes, StoresListsAndFiltersWithTheseTypes) {
  PgDatabase db;
  db.execute(GetParam().alter);
  net::io_context context;
  auto adapter = open_adapter(context, db.config());

  auto request = make_request(Level::Error, "2021-03-04T09:00:00Z", "web", json{{"host", "db1"}, {"n", 5}}, "boom");
  auto stored = run_until_done(context, adapter->store_log(request));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->meta, request.meta);

  // The three conditions are set together and the one row meets them all: "^bo" matches the start
  // of "boom", and the filter's text "5" has to match the metadata's number 5.
  db::LogFilter filter;
  filter.apps = std::vector<std::string>{"web"};
  filter.search_regex = "^bo";
  filter.meta = {{"host", "db1"}, {"n", "5"}};
  auto listed = run_until_done(context, adapter->get_logs(filter));
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, stored->id);
  EXPECT_EQ(listed->front().meta, request.meta);

  auto apps = run_until_done(context, adapter->get_apps());
  ASSERT_TRUE(apps) << apps.error().message;
  EXPECT_EQ(*apps, std::vector<std::string>{"web"});
}

// Each TEST_P of the fixture runs once per entry. "SELECT 1" changes nothing, so the first entry
// tests the table as the fixture creates it.
INSTANTIATE_TEST_SUITE_P(Tables, PgStoreColumnTypes,
                         ::testing::Values(ColumnTypes{"jsonb_text", "SELECT 1"},
                                           ColumnTypes{
                                               "json_varchar",
                                               // A json column has no containment, nor its index.
                                               "DROP INDEX log_records_metadata_idx; "
                                               "ALTER TABLE log_records ALTER COLUMN metadata TYPE json, "
                                               "ALTER COLUMN app TYPE varchar(200), ALTER COLUMN msg TYPE varchar"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An insert hands back its records without the metadata's text; the meta it
// puts in them must be what the listing reads from the row, to the byte,
// for number forms the server rewrites, in a jsonb or a json column, one
// request alone or many together.
TEST_P(PgStoreColumnTypes, TheRecordAnInsertHandsBackIsTheOneTheListingReads) {
  PgDatabase db;
  db.execute(GetParam().alter);
  net::io_context context;
  auto adapter = open_adapter(context, db.config());

  // A jsonb column keeps numbers as numeric: 1e18 is read back as 1000000000000000000 and -0.0
  // loses its sign, while a json column keeps the text it was given. The integers are the lowest
  // signed and the highest unsigned 64-bit values, and the JSON library writes NaN as null. The
  // record handed back has to follow whichever column type is in use.
  const json metas[] = {
      json::parse(R"({"big":1e18,"bigger":1.2345678901234567e19,"huge":1.5e300,"neg":-2.5e17,"over":-1e19})"),
      json::parse(R"({"zero":-0.0,"negzero":-0,"small":1e-5,"tiny":-1.5e-300,"plain":100.0,"half":0.5})"),
      json::parse(R"({"int":-9223372036854775808,"uint":18446744073709551615,"deep":[[{"x":[1e16,-0.0]}]]})"),
      json(std::numeric_limits<double>::quiet_NaN()),
      json::parse(R"({"s":"line\n\"quoted\" \u00e9 \ud83d\ude80","e":{},"a":[],"n":null,"b":false})"),
  };
  std::vector<LogRequest> requests;
  for (const json& meta : metas) {
    requests.push_back(make_request(Level::Info, "2021-03-04T10:00:00Z", "app", meta, "m"));
  }
  std::vector<LogRecord> handed_back;
  for (const LogRequest& request : requests) {
    auto one = run_until_done(context, adapter->store_log(request));
    ASSERT_TRUE(one) << one.error().message;
    handed_back.push_back(*one);
  }
  // The same requests go in again as one group. The outer result tells whether the group was
  // stored, and each row has a result of its own, so both are checked before a record is used.
  auto many = run_until_done(context, adapter->store_logs(requests));
  ASSERT_TRUE(many) << many.error().message;
  for (auto& row : *many) {
    ASSERT_TRUE(row) << row.error().message;
    handed_back.push_back(*row);
  }

  // A filter with nothing set must leave nothing out: five single inserts and five grouped ones
  // should list ten records.
  db::LogFilter everything;
  auto listed = run_until_done(context, adapter->get_logs(everything));
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), handed_back.size());
  for (const LogRecord& record : handed_back) {
    // Records are paired by id because each set of metadata is stored twice and the listing's
    // order is not relied on.
    auto same = std::find_if(listed->begin(), listed->end(), [&](const LogRecord& r) { return r.id == record.id; });
    ASSERT_NE(same, listed->end());
    // The texts are compared because the JSON library's equality takes the integer 100 and the
    // float 100.0 as equal, though they are written differently.
    EXPECT_EQ(record.meta.dump(), same->meta.dump()) << "id " << record.id;
    std::string written, read;
    record.write_json(written);
    same->write_json(read);
    EXPECT_EQ(written, read);
  }
}

// The adapter still opens on the altered table; the mismatch shows up at the insert, with an error
// that names the type found.
TEST(PgStore, ALevelColumnOfAnotherTypeFailsEveryInsertAndStoresNothing) {
  PgDatabase db;
  db.execute("ALTER TABLE log_records ALTER COLUMN level TYPE int4");
  net::io_context context;
  auto adapter = open_adapter(context, db.config());
  // The second round shows that the refusal is repeated on the same connection and not only given
  // the first time.
  for (int i = 0; i < 2; ++i) {
    auto stored = run_until_done(
        context, adapter->store_log(make_request(Level::Info, "2021-03-04T09:00:00Z", "app", json::object(), "m")));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, db::ErrorKind::Unknown);
    EXPECT_NE(stored.error().message.find("int4"), std::string::npos) << stored.error().message;
  }
  EXPECT_EQ(db.query_value("SELECT count(*) FROM log_records"), "0");
  // The connection is still good for other work.
  EXPECT_TRUE(run_until_done(context, adapter->get_apps()));
}

// The s suffix keeps the whole literal, NUL included. Without it the string would be built only up
// to the NUL, and the insert would be given a plain "before".
TEST(PgStore, UnstorableTextsFailTheInsertInsteadOfBeingCut) {
  PgDatabase db;
  net::io_context context;
  auto adapter = open_adapter(context, db.config());
  // PostgreSQL text cannot hold NUL; the message must not arrive shortened.
  auto with_nul = run_until_done(context, adapter->store_log(make_request(Level::Info, "2021-03-04T09:00:00Z", "app",
                                                                          json::object(), "before\0after"s)));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().kind, db::ErrorKind::Unknown);
  // jsonb refuses the NUL escape as well.
  auto nul_in_meta = run_until_done(
      context, adapter->store_log(make_request(Level::Info, "2021-03-04T09:00:00Z", "app", json("a\0b"s), "m")));
  ASSERT_FALSE(nul_in_meta);
  EXPECT_EQ(db.query_value("SELECT count(*) FROM log_records"), "0");

  // The same adapter must store a good record after both refusals, so a failed insert may not
  // leave its connection stuck in an aborted transaction.
  auto fine = run_until_done(
      context, adapter->store_log(make_request(Level::Info, "2021-03-04T09:00:00Z", "app", json::object(), "ok")));
  EXPECT_TRUE(fine) << fine.error().message;
}

TEST(PgStore, GetAppsListsEachStoredNameOnceAsStored) {
  PgDatabase db;
  net::io_context context;
  auto adapter = open_adapter(context, db.config());
  // An empty table is a success with an empty list, not an error.
  auto empty = run_until_done(context, adapter->get_apps());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Four inserts with three different names. " c " keeps its spaces in the list, unlike the app of
  // a record that is read back, and sorts first because a space comes before the letters.
  for (const char* app : {"a", "b", "a", " c "}) {
    ASSERT_TRUE(run_until_done(
        context, adapter->store_log(make_request(Level::Info, "2021-03-04T09:00:00Z", app, json::object(), "m"))));
  }
  auto apps = run_until_done(context, adapter->get_apps());
  ASSERT_TRUE(apps);
  std::sort(apps->begin(), apps->end());  // the database's order is its own
  EXPECT_EQ(*apps, (std::vector<std::string>{" c ", "a", "b"}));
}

TEST(PgStore, AMissingTableFailsThePreparationWithTheServersText) {
  PgDatabase db(PgDatabase::Schema::Empty);
  net::io_context context;
  // connect_adapter is called directly because its error is what the test examines. The server is
  // reachable here, so the failure comes from the table missing in the empty schema.
  auto adapter = run_until_done(context, connect_adapter(db.config(), context.get_executor()));
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().kind, db::ErrorKind::Unknown);
  EXPECT_NE(adapter.error().message.find("relation \"log_records\" does not exist"), std::string::npos)
      << adapter.error().message;
}

TEST(PgConnection, ReachesTheServerByAddressByNameAndThroughItsSocketDirectory) {
  PgDatabase db;
  struct Case {
    const char* name;
    config::DbConfig config;
  };
  config::DbConfig by_name = db.config();
  by_name.host = "localhost";
  const Case cases[] = {{"address", db.config()}, {"host name", by_name}, {"socket directory", db.socket_config()}};
  for (const auto& c : cases) {
    // Declared before the adapter so that it is destroyed after it.
    net::io_context context;
    auto adapter = run_until_done(context, connect_adapter(c.config, context.get_executor()));
    ASSERT_TRUE(adapter) << c.name << ": " << adapter.error().message;
    auto stored = run_until_done(context, (*adapter)->store_log(make_request(Level::Debug, "2021-03-04T09:00:00Z",
                                                                             c.name, json::object(), "m")));
    EXPECT_TRUE(stored) << c.name;
  }
  // One row from each way of connecting, counted in one place, shows that all three reached the
  // same database.
  EXPECT_EQ(db.query_value("SELECT count(*) FROM log_records"), "3");
}

TEST(PgConnection, FailuresToConnectComeBackAsErrorsWithTheClientsText) {
  PgDatabase db;
  // Each spoil changes a single setting of a working configuration, so the expected text can be
  // traced to that setting. The .invalid domain is reserved and never resolves.
  struct Case {
    const char* name;
    void (*spoil)(config::DbConfig&);
    const char* expected;
  } cases[] = {
      {"wrong password", [](config::DbConfig& c) { c.password += "-wrong"; }, "password authentication failed"},
      {"unknown database", [](config::DbConfig& c) { c.database += "_missing"; }, "does not exist"},
      {"nobody listening", [](config::DbConfig& c) { c.port = 1; }, "Connection refused"},
      {"unknown host", [](config::DbConfig& c) { c.host = "no-such-host.invalid"; }, "could not translate host name"},
      {"missing socket", [](config::DbConfig& c) { c.host = "/nonexistent-socket-dir"; }, "No such file"},
  };
  for (const auto& c : cases) {
    // A new copy for each case keeps one case's damage out of the next.
    config::DbConfig config = db.config();
    c.spoil(config);
    net::io_context context;
    auto adapter = run_until_done(context, connect_adapter(config, context.get_executor()));
    ASSERT_FALSE(adapter) << c.name;
    EXPECT_EQ(adapter.error().kind, db::ErrorKind::Unknown) << c.name;
    EXPECT_NE(adapter.error().message.find(c.expected), std::string::npos) << c.name << ": " << adapter.error().message;
  }
}

TEST(PgStore, ManyRequestsShareOneTransactionInTheOrderGiven) {
  PgDatabase db;
  net::io_context context;
  auto adapter = open_adapter(context, db.config());

  std::vector<LogRequest> requests;
  for (int i = 0; i < 5; ++i) {
    // The levels run 0, 1, 2, 3, 0, and app, metadata and message carry the index, so a result in
    // the wrong place would be noticed.
    requests.push_back(make_request(static_cast<Level>(i % 4), "2021-03-04T10:00:00+02:00", "app" + std::to_string(i),
                                    json{{"i", i}, {"tags", json::array({"a", "b"})}}, "message " + std::to_string(i)));
  }
  auto stored = run_until_done(context, adapter->store_logs(requests));
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_EQ(stored->size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& row = (*stored)[i];
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(row->msg, requests[i].msg);
    EXPECT_EQ(row->app, requests[i].app);
    EXPECT_EQ(row->lvl, requests[i].lvl);
    EXPECT_EQ(row->meta, requests[i].meta);
    if (i > 0) {
      EXPECT_GT(row->id, (*stored)[i - 1]->id);
      // One transaction: one creation time.
      EXPECT_EQ(row->create_t.to_rfc3339(), (*stored)[0]->create_t.to_rfc3339());
    }
  }
  EXPECT_EQ(db.query_value("SELECT string_agg(msg, ',' ORDER BY id) FROM log_records"),
            "message 0,message 1,message 2,message 3,message 4");

  // A text PostgreSQL cannot hold fails the whole group, for its data: nothing is stored.
  requests[2].msg = "nul "s + '\0' + " inside";
  // The error must not count as a connection failure, since the data is at fault and the
  // connection is not. The count stays at the five rows of the first call: even the two good
  // requests ahead of the bad one leave nothing behind.
  auto refused = run_until_done(context, adapter->store_logs(requests));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().connection_failure) << refused.error().message;
  EXPECT_EQ(db.query_value("SELECT count(*) FROM log_records"), "5");
}
