// The live feed's filters and resume without a network: the query string a
// client connects with, the matching of records, the grouping of clients by
// filter and the hold that keeps live records behind a replay.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "feed/filter.hpp"
#include "feed/registry.hpp"
#include "filter/query_string.hpp"
#include "model/log_record.hpp"
#include "support/records.hpp"

using varrow::DateTime;
using varrow::Level;
using varrow::LogRecord;
using varrow::feed::ConnectionRegistry;
using varrow::feed::FeedFilter;
using varrow::feed::FeedFilterHandle;
using varrow::feed::Message;
using varrow::feed::Outbox;
using varrow::filter::FeedQuery;
using varrow::filter::Query;
using varrow::testing::direct_json;

namespace {

// Builds a record whose two times differ in kind: log_t varies with the id, while create_t is the
// same for every record.
LogRecord record(std::int64_t id, Level lvl, std::string app, nlohmann::json meta, std::string msg) {
  LogRecord r;
  r.id = id;
  r.lvl = lvl;
  // The base is 2021-03-04T00:00:00Z, so id 3 lies at 00:00:03Z. The time cases below depend on
  // this spacing of one second per id.
  r.log_t = DateTime::from_parts(1'614'816'000 + id, 0, 3600);
  // More than two years later than any log_t here, so a time filter that looked at create_t
  // instead would keep id 1 in the min_time case and fail it.
  r.create_t = DateTime::from_parts(1'700'000'000, 0);
  r.app = std::move(app);
  r.meta = std::move(meta);
  r.msg = std::move(msg);
  return r;
}

// Takes a query string through decoding, conversion and FeedFilter::make. A null result has two
// meanings: a stage failed, which is also recorded as a test failure, or the query set no
// condition.
FeedFilterHandle filter_of(const std::string& query_string) {
  auto decoded = FeedQuery::decode(query_string);
  // The streamed operands are evaluated only when the expectation fails, so error() is read only
  // from a result that has one. EXPECT_TRUE does not leave the function, hence the separate return
  // before the value is used.
  EXPECT_TRUE(decoded) << query_string << ": " << decoded.error();
  if (!decoded) return nullptr;
  auto wanted = varrow::filter::to_filter(std::move(*decoded));
  EXPECT_TRUE(wanted) << query_string << ": " << wanted.error();
  if (!wanted) return nullptr;
  auto filter = FeedFilter::make(std::move(*wanted));
  EXPECT_TRUE(filter) << query_string << ": " << filter.error();
  // A successful result may itself hold a null handle, which is what a query without conditions
  // gives.
  return filter ? *filter : nullptr;
}

// True if any of the three stages turns the query down; it does not tell which one. The short
// circuit keeps a failed conversion from being dereferenced.
bool refused(const std::string& query_string) {
  auto decoded = FeedQuery::decode(query_string);
  if (!decoded) return true;
  auto wanted = varrow::filter::to_filter(std::move(*decoded));
  return !wanted || !FeedFilter::make(std::move(*wanted));
}

}  // namespace

TEST(FeedQuery, DecodesItsOwnNamesByTheListingsRulesWhichIgnoreThem) {
  // The plus sign decodes to a space, and a negative after_id is a valid number.
  auto both = FeedQuery::decode("apps[]=web&min_level=2&after_id=-5&search_regex=disk+full");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->min_level, Level::Warning);
  EXPECT_EQ(both->after_id, -5);
  EXPECT_EQ(both->filters.apps, (std::vector<std::string>{"web"}));
  EXPECT_EQ(both->filters.search_regex, "disk full");

  // Empty single values are absent, as for the listing's members.
  auto empty = FeedQuery::decode("min_level=&after_id");
  // A name with an empty value and a name with no equals sign at all both leave their member
  // unset.
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, FeedQuery{});

  // To the listing they are unknown names: values unread, but conflicts still fail.
  auto listing = Query::decode("min_level=9&after_id=x");
  ASSERT_TRUE(listing);
  EXPECT_TRUE(*listing == Query{});
  EXPECT_FALSE(Query::decode("min_level=1&min_level=2"));

  // Levels run from 0 to 3, so 4 and -1 fall just outside. The twenty-digit after_id does not fit
  // in 64 bits, and a single-valued name given twice with different values is a conflict.
  for (const char* bad : {"min_level=4", "min_level=-1", "min_level=warn", "min_level[]=1", "after_id=1.5",
                          "after_id=99999999999999999999", "after_id=1&after_id=2", "apps=web", "min_time=yesterday"}) {
    EXPECT_FALSE(FeedQuery::decode(bad)) << bad;
  }
}

TEST(FeedFilter, KeepsOnlyMatchingRecords) {
  const auto db1_warning = record(1, Level::Warning, "web", {{"host", "db1"}, {"port", 5432}}, "disk full on /var");
  const auto info = record(2, Level::Info, "web", {{"host", "db1"}}, "request timeout");
  const auto worker = record(3, Level::Error, "worker", {{"host", "db2"}, {"ok", true}}, "Disk failure");
  // Its meta is a bare number with no members, so no meta condition can keep it, though the level,
  // app and message cases do.
  const auto scalar_meta = record(4, Level::Error, "web", 7, "disk");
  const std::vector<const LogRecord*> all{&db1_warning, &info, &worker, &scalar_meta};

  // The ids in kept must follow the order of the records in all, since the two vectors are
  // compared element by element.
  struct Case {
    const char* query_string;
    std::vector<std::int64_t> kept;
  };
  // Several apps widen the match, while several meta conditions and different kinds of condition
  // narrow it: host:db1 keeps 1 and 2, and adding port:5432 leaves 1. The level bound is
  // inclusive, and ^disk passes over "Disk failure" because case counts. %24 is an escaped dollar
  // sign.
  const Case cases[] = {
      {"min_level=2", {1, 3, 4}},
      {"apps[]=worker", {3}},
      {"apps[]=web&apps[]=worker&min_level=3", {3, 4}},
      {"search_regex=^disk", {1, 4}},
      {"search_regex=time(out)?%24", {2}},
      {"meta[]=host:db1", {1, 2}},
      {"meta[]=host:db1&meta[]=port:5432", {1}},
      {"meta[]=ok:true", {3}},
      {"meta[]=missing:", {}},
      // Exclusive bounds on the effective time (log_t here: ids 1..4 seconds after the 4th of March).
      {"min_time=2021-03-04T00:00:01Z", {2, 3, 4}},
      {"min_time=2021-03-04T00:00:01Z&max_time=2021-03-04T00:00:04Z", {2, 3}},
  };
  for (const auto& c : cases) {
    auto filter = filter_of(c.query_string);
    // Every case sets a condition, so a null handle means failure; ASSERT stops here because
    // matches() is called through it below.
    ASSERT_TRUE(filter) << c.query_string;
    std::vector<std::int64_t> kept;
    for (const auto* r : all) {
      if (filter->matches(*r)) kept.push_back(r->id);
    }
    EXPECT_EQ(kept, c.kept) << c.query_string;
  }
}

TEST(FeedFilter, GroupsEqualFiltersAndRefusesWhatItCannotMatch) {
  EXPECT_EQ(filter_of(""), nullptr);
  // None of the four parts narrows anything: an empty apps is absent, x is unknown, after_id is
  // not part of the filter, and level 0 admits every level.
  EXPECT_EQ(filter_of("apps=&x=1&after_id=7&min_level=0"), filter_of(""))
      << "no condition: every record, like no query";
  // The key does not depend on the order of apps or meta conditions, on the meta indices or on a
  // repeated app, so equal filters written differently share one key.
  EXPECT_EQ(filter_of("apps[]=b&apps[]=a&meta[]=k:v&meta[]=h:x")->key(),
            filter_of("meta[1]=k:v&meta[0]=h:x&apps[]=a&apps[]=b&apps[]=a")->key());
  EXPECT_NE(filter_of("apps[]=a")->key(), filter_of("apps[]=a&min_level=1")->key());
  EXPECT_NE(filter_of("search_regex=a")->key(), filter_of("search_regex=b")->key());

  // The patterns are an unclosed group, a backreference and a lookahead, the last two valid in
  // some regex dialects. A meta condition needs a colon, and last_loaded_record is refused where
  // the unknown x above was ignored.
  for (const char* bad :
       {"search_regex=(", "search_regex=(a)%5C1", "search_regex=a(%3F=b)", "meta[]=nocolon", "last_loaded_record=5"}) {
    EXPECT_TRUE(refused(bad)) << bad;
  }
}

TEST(FeedFilter, MetadataTextIsTheStoresTextExtraction) {
  const nlohmann::json meta =
      nlohmann::json::parse(R"({"s":"a\"b","n":5,"f":1.5,"b":false,"z":null,"o":{"bb":[1,"x"],"a":{}},"e":[]})");
  // Strings come out unquoted and unescaped; numbers and booleans come out as their JSON text.
  EXPECT_EQ(varrow::feed::meta_member_text(meta, "s"), "a\"b");
  EXPECT_EQ(varrow::feed::meta_member_text(meta, "n"), "5");
  EXPECT_EQ(varrow::feed::meta_member_text(meta, "f"), "1.5");
  EXPECT_EQ(varrow::feed::meta_member_text(meta, "b"), "false");
  // Nested values are written with a space after each colon and comma, and with "a" before "bb"
  // although the input had them the other way round.
  EXPECT_EQ(varrow::feed::meta_member_text(meta, "o"), R"({"a": {}, "bb": [1, "x"]})");
  EXPECT_EQ(varrow::feed::meta_member_text(meta, "e"), "[]");
  // A JSON null counts as no text, just like an absent member, so the two cannot be told apart.
  EXPECT_EQ(varrow::feed::meta_member_text(meta, "z"), std::nullopt);
  EXPECT_EQ(varrow::feed::meta_member_text(meta, "absent"), std::nullopt);
  // A name is not taken as an array index: only objects have members.
  EXPECT_EQ(varrow::feed::meta_member_text(nlohmann::json::array({1}), "0"), std::nullopt);
}

namespace {

// Stands in for a connection's writer: it counts wake-ups and takes messages only when a test
// asks.
struct FilteredClient {
  std::shared_ptr<Outbox> outbox;
  int wakes = 0;
  std::vector<std::string> take_all() {
    std::vector<varrow::feed::Message> batch;
    // take() appends to the batch, so it is called until it reports nothing left. That last empty
    // take also leaves the writer idle, which is why a later offer wakes it again.
    while (outbox->take(batch, std::numeric_limits<std::size_t>::max())) {
    }
    std::vector<std::string> out;
    for (const auto& m : batch) out.push_back(*m);
    return out;
  }
};

// The wake callback keeps a raw pointer to the client, so the client must stay at one address
// while its outbox can still wake it. Holding it by unique_ptr allows the handle to move into a
// vector.
std::unique_ptr<FilteredClient> client(std::string peer, FeedFilterHandle filter) {
  auto c = std::make_unique<FilteredClient>();
  c->outbox = std::make_shared<Outbox>(
      std::move(peer), [p = c.get()] { ++p->wakes; }, [] {}, varrow::feed::OutboxLimits{}, std::move(filter));
  return c;
}

Message text(const LogRecord& r) { return std::make_shared<const std::string>(direct_json(r)); }

}  // namespace

TEST(ConnectionRegistry, OffersEachRecordToTheClientsWhoseFilterItPassesOneGroupPerFilter) {
  ConnectionRegistry registry;
  std::vector<std::unique_ptr<FilteredClient>> clients;
  // Thirty clients: ten without a filter, ten on web, ten on Error and above,
  // the latter two given in different spellings of the same filter.
  for (int i = 0; i < 30; ++i) {
    // An empty search_regex is absent, so both spellings in the last ten come to min_level=3
    // alone.
    FeedFilterHandle f = i < 10   ? nullptr
                         : i < 20 ? filter_of(i % 2 ? "apps[]=web" : "apps[0]=web")
                                  : filter_of(i % 2 ? "min_level=3" : "min_level=3&search_regex=");
    clients.push_back(client("127.0.0.1:" + std::to_string(6000 + i), f));
    registry.insert(clients.back()->outbox);
  }
  EXPECT_EQ(registry.size(), 30u);
  EXPECT_EQ(registry.filter_groups(), 3u);

  const auto web_info = record(1, Level::Info, "web", {}, "a");
  const auto worker_error = record(2, Level::Error, "worker", {}, "b");
  EXPECT_TRUE(registry.offer_to_all(web_info, [&] { return text(web_info); }).empty());
  EXPECT_TRUE(registry.offer_to_all(worker_error, [&] { return text(worker_error); }).empty());
  // Client 5 expects both records, client 15 only the web one and client 25 only the worker's
  // error, as an Info record is below level 3.
  for (int i = 0; i < 30; ++i) {
    std::vector<std::string> expected;
    if (i < 20) expected.push_back(direct_json(web_info));
    if (i < 10 || i >= 20) expected.push_back(direct_json(worker_error));
    EXPECT_EQ(clients[i]->take_all(), expected) << "client " << i;
  }

  // Removing every client of a filter ends its group; the others go on.
  for (int i = 10; i < 20; ++i) registry.remove(*clients[i]->outbox);
  EXPECT_EQ(registry.filter_groups(), 2u);
  // A replaced entry leaves its group too.
  auto replacement = client("127.0.0.1:6000", filter_of("apps[]=db"));
  registry.insert(replacement->outbox);
  // Thirty less the ten removed; the replacement takes client 0's place under port 6000 instead of
  // adding a twenty-first entry.
  EXPECT_EQ(registry.size(), 20u);
  // Nine clients without a filter, ten on level 3 and one on db.
  EXPECT_EQ(registry.filter_groups(), 3u);
  registry.remove(*replacement->outbox);
  EXPECT_EQ(registry.filter_groups(), 2u);
}

TEST(ConnectionRegistry, WritesARecordOnlyWhenAClientIsToGetItAndThenOnce) {
  ConnectionRegistry registry;
  int made = 0;
  // The text is made inside a callback, so made counts how often the registry really asked for it.
  auto offer = [&](const LogRecord& r) {
    return registry.offer_to_all(r, [&] {
      ++made;
      return text(r);
    });
  };

  // Nobody watches: nothing is written, yet the record counts as offered.
  EXPECT_TRUE(offer(record(1, Level::Info, "web", {}, "a")).empty());
  EXPECT_EQ(made, 0);
  EXPECT_EQ(registry.offered_through(), 1);

  // Only a client whose filter the record fails.
  auto db = client("127.0.0.1:7000", filter_of("apps[]=db"));
  registry.insert(db->outbox);
  EXPECT_TRUE(offer(record(2, Level::Info, "web", {}, "b")).empty());
  EXPECT_EQ(made, 0);

  // Two groups it passes: written once, and both get that text.
  auto everything = client("127.0.0.1:7001", nullptr);
  auto web = client("127.0.0.1:7002", filter_of("apps[]=web"));
  registry.insert(everything->outbox);
  registry.insert(web->outbox);
  const auto third = record(3, Level::Info, "web", {{"k", 1}}, "c");
  EXPECT_TRUE(offer(third).empty());
  // Still one after three offers: the first two records had no taker, and the third was shared by
  // two groups.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(everything->take_all(), std::vector<std::string>{direct_json(third)});
  EXPECT_EQ(web->take_all(), std::vector<std::string>{direct_json(third)});
  EXPECT_TRUE(db->take_all().empty());
  EXPECT_EQ(registry.offered_through(), 3);
}

TEST(ConnectionRegistry, OffersTextsWritingAndReadingOnlyForTheClientsThatNeedIt) {
  ConnectionRegistry registry(/*ordered_feed=*/true);
  const auto web = record(11, Level::Info, "web", {}, "a");
  const auto worker = record(12, Level::Error, "worker", {}, "b");
  const std::string web_text = direct_json(web);
  const std::string worker_text = direct_json(worker);
  const std::string broken = R"({"id":13,"lvl":1})";
  // The first came without its record, the second with it, the third does not read.
  const std::vector<varrow::feed::TextRecord> records{
      {11, web_text, nullptr}, {12, worker_text, &worker}, {13, broken, nullptr}};
  int reads = 0;
  // A stub that can read only web_text and counts each call, so a needless read shows in the total
  // even when the outcome is the same.
  const ConnectionRegistry::RecordReader read = [&](std::string_view text) -> std::optional<LogRecord> {
    ++reads;
    if (text != web_text) return std::nullopt;
    return web;
  };

  // Nobody watches: the feed moves on and nothing is read.
  EXPECT_TRUE(registry.offer_texts(records, 13, read).empty());
  EXPECT_EQ(registry.offered_through(), 13);
  EXPECT_EQ(reads, 0);

  auto everything = client("127.0.0.1:6100", nullptr);
  auto on_web = client("127.0.0.1:6101", filter_of("apps[]=web"));
  registry.insert(everything->outbox);
  registry.insert(on_web->outbox);
  // An empty batch still moves the mark, here from 13 to 15, so gaps in the ids do not hold the
  // feed back.
  EXPECT_TRUE(registry.offer_texts({}, 15, read).empty());
  EXPECT_EQ(registry.offered_through(), 15) << "ids that no record was offered for";
  EXPECT_TRUE(registry.offer_texts(records, 16, read).empty());
  EXPECT_EQ(registry.offered_through(), 16);
  // A client without a filter gets even the unreadable text unchanged, because nothing has to be
  // matched for it.
  EXPECT_EQ(everything->take_all(), (std::vector<std::string>{web_text, worker_text, broken}));
  // A text that cannot be read passes no filter, so the broken one is left out here.
  EXPECT_EQ(on_web->take_all(), (std::vector<std::string>{web_text}));
  // Ids 11 and 13 were read once each; 12 brought its record along.
  EXPECT_EQ(reads, 2) << "only the records that came without theirs, for the filter";
}

TEST(Outbox, HeldUntilReleasedThenSendsOnlyWhatTheReplayDidNotCover) {
  auto c = client("127.0.0.1:7000", nullptr);
  // Ids up to 3 count as already delivered, so of the offers below 2 is turned away and the rest
  // wait.
  c->outbox->hold(3);
  // Ids up to after_id are the client's already; the rest may come in any order.
  for (std::int64_t id : {2, 4, 6, 5, 7}) c->outbox->offer(std::make_shared<const std::string>(std::to_string(id)), id);
  EXPECT_EQ(c->wakes, 0) << "a held writer is not woken";
  EXPECT_TRUE(c->take_all().empty());

  // The replay sent up to id 5: the queued copies of 4 and 5 are dropped.
  c->outbox->release(5);
  EXPECT_EQ(c->wakes, 1);
  // From 2, 4, 6, 5, 7 the hold removes 2 and the release removes 4 and 5; what remains keeps its
  // offer order.
  EXPECT_EQ(c->take_all(), (std::vector<std::string>{"6", "7"}));

  // A record the replay read before it was offered: its copy is skipped.
  EXPECT_EQ(c->outbox->offer(std::make_shared<const std::string>("5"), 5), Outbox::Offer::Skipped);
  c->outbox->offer(std::make_shared<const std::string>("8"), 8);
  // The skipped 5 caused no wake-up; only 8 did, as the take above had left the writer idle.
  EXPECT_EQ(c->wakes, 2);
  EXPECT_EQ(c->take_all(), (std::vector<std::string>{"8"}));

  // Nothing newer than the replay: nothing to wake for.
  auto quiet = client("127.0.0.1:7001", nullptr);
  // Id 3 is above the hold's 0 and is queued, then release(3) drops it, so a wake-up would find an
  // empty queue.
  quiet->outbox->hold(0);
  quiet->outbox->offer(std::make_shared<const std::string>("3"), 3);
  quiet->outbox->release(3);
  EXPECT_EQ(quiet->wakes, 0);
  EXPECT_TRUE(quiet->take_all().empty());
}
