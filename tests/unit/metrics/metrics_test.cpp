/*
 * Checks the metrics from single instruments up to the text served over HTTP, and the readiness
 * state beside them. Instruments are updated directly or by requests to a real ingestion server,
 * rendered as exposition text and parsed back into a map from series to value. The service's
 * metrics are shared by the whole process, so the ingestion tests compare a reading before with
 * one after. Where counting is compiled out, tests that need moved service counters skip their
 * value checks. The readiness tests use objects of their own, while the admin listener test reads
 * the shared one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "admin/server.hpp"
#include "ingest/http/routes.hpp"
#include "ingest/request_queue.hpp"
#include "metrics/exposition.hpp"
#include "metrics/instruments.hpp"
#include "metrics/readiness.hpp"
#include "metrics/service.hpp"
#include "support/compress.hpp"
#include "support/exposition.hpp"
#include "support/http_client.hpp"

namespace metrics = varrow::metrics;
using varrow::testing::HttpClient;
using varrow::testing::parse_exposition;
using varrow::testing::ServerRunner;

namespace {

// The ingestion server counting into the service's scopes, as start-up hands
// them; the NATS scope is made too, as start-up makes every adapter's.
varrow::http::Server<varrow::ingest::http::State> counted_server(varrow::ingest::RequestSender sender) {
  // Creating the scope is enough to make its series appear at zero, which lets a test check that
  // HTTP requests leave them alone.
  metrics::ingest_scope("nats");
  varrow::ingest::http::RouteCounts counts{metrics::ingest_scope("http"), metrics::ingest_scope("ndjson"),
                                           metrics::ingest_scope("otlp")};
  // With AckMode::Accepted a request is answered once it is queued. The tests rely on this, as
  // nothing takes requests out of their queues.
  return varrow::ingest::http::make_server(
      std::move(sender), varrow::config::AckMode::Accepted, std::chrono::seconds(0),
      varrow::config::HttpAdapterConfig::default_max_decompressed_bytes, varrow::auth::Gate::open(), std::move(counts));
}

// Throws for a missing series instead of returning 0, so that a misspelt or vanished series cannot
// pass for a counter at zero.
double sample(const std::map<std::string, double>& samples, const std::string& series) {
  auto it = samples.find(series);
  if (it == samples.end()) throw std::runtime_error("no series " + series);
  return it->second;
}

}  // namespace

TEST(Metrics, ExpositionPassesPromtoolAndHoldsEveryFamily) {
  metrics::service().batch_seconds.observe(0.003);
  metrics::service().batch_records.observe(7);
  // Made here as well, so the labelled series exist when this test runs alone.
  for (const char* scope : {"http", "nats"}) metrics::ingest_scope(scope);
  const std::string text = metrics::render_service_metrics();
  EXPECT_EQ(varrow::testing::promtool_problems(text), "") << text;

  const auto samples = parse_exposition(text);
  // Only presence is checked: the values depend on which tests ran earlier in the process.
  for (const char* series : {
           R"(varrow_ingest_requests_received_total{adapter="nats"})",
           R"(varrow_ingest_requests_rejected_total{adapter="http",reason="backlog_full"})",
           R"(varrow_store_failures_total{kind="connection"})",
           "varrow_records_stored_total",
           "varrow_backlog_bytes",
           "varrow_websocket_clients",
           "varrow_websocket_clients_dropped_total",
           R"(varrow_db_pool_connections{state="in_use"})",
           "varrow_nats_connected",
           "varrow_nats_reconnects_total",
           "varrow_jetstream_pending_messages",
           "varrow_jetstream_redelivered_messages",
           "varrow_jetstream_stored_position",
           "varrow_duplicates_skipped_total",
           "process_resident_memory_bytes",
           "process_cpu_seconds_total",
           "process_open_fds",
           "process_start_time_seconds",
       }) {
    EXPECT_TRUE(samples.contains(series)) << series;
  }
  // Rough floors that catch a wrong unit: a resident size in pages, or a start time counted from
  // boot instead of from 1970, would normally stay below them.
  EXPECT_GT(sample(samples, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(sample(samples, "process_open_fds"), 2);
  EXPECT_GT(sample(samples, "process_start_time_seconds"), 1.6e9);
}

TEST(Metrics, EveryIngestScopeIsExposedInEachIngestFamilyInTheOrderOfItsName) {
  // Made in the opposite order of their names.
  metrics::AdapterMetrics& late = metrics::ingest_scope("zz-scope");
  // "late" is used again after this second scope is made, so adding a scope must not move the ones
  // that exist.
  metrics::AdapterMetrics& early = metrics::ingest_scope("aa-scope");
  EXPECT_EQ(&metrics::ingest_scope("aa-scope"), &early);  // one scope a name, for the life of the process
  early.received.inc(3);
  early.rejected_stopping.inc();
  late.bytes.inc(5);
  const std::string text = metrics::render_service_metrics();
  EXPECT_EQ(varrow::testing::promtool_problems(text), "") << text;
  const auto samples = parse_exposition(text);
  // The checks above hold in either build; the values below need counting.
  if (!metrics::kCounting) GTEST_SKIP() << "counting is compiled out";
  // Absolute values, not differences, so these two scope names must stay private to this test. The
  // zeros show that an outcome is exposed before it first happens.
  for (const auto& [series, value] : std::vector<std::pair<std::string, double>>{
           {R"(varrow_ingest_requests_received_total{adapter="aa-scope"})", 3},
           {R"(varrow_ingest_requests_accepted_total{adapter="aa-scope"})", 0},
           {R"(varrow_ingest_requests_rejected_total{adapter="aa-scope",reason="stopping"})", 1},
           {R"(varrow_ingest_requests_rejected_total{adapter="zz-scope",reason="invalid"})", 0},
           {R"(varrow_ingest_received_bytes_total{adapter="zz-scope"})", 5},
       }) {
    EXPECT_EQ(sample(samples, series), value) << series;
  }
  // Both series were found above, so neither position can be npos here.
  EXPECT_LT(text.find(R"(varrow_ingest_requests_received_total{adapter="aa-scope"})"),
            text.find(R"(varrow_ingest_requests_received_total{adapter="zz-scope"})"));
}

TEST(Metrics, HistogramBucketsAreCumulativeAndAgreeWithTheCount) {
  metrics::Histogram histogram{0.1, 1, 10};
  // Bounds are inclusive and each bucket contains the ones below it: 0.05 and 0.1 give 2 at "0.1",
  // 0.5 makes 3 at "1", 5 makes 4 at "10", and the two 50s appear only in "+Inf", for 6.
  for (double v : {0.05, 0.1, 0.5, 5.0, 50.0, 50.0}) histogram.observe(v);
  metrics::ExpositionWriter writer;
  writer.histogram("test_seconds", "A test.", histogram);
  // take is called on an rvalue and ends the use of the writer.
  const auto samples = parse_exposition(std::move(writer).take());
  const std::vector<std::pair<std::string, double>> expected{
      {R"(test_seconds_bucket{le="0.1"})", 2},
      {R"(test_seconds_bucket{le="1"})", 3},
      {R"(test_seconds_bucket{le="10"})", 4},
      {R"(test_seconds_bucket{le="+Inf"})", 6},
      {"test_seconds_count", 6},
      {"test_seconds_sum", 105.65},
  };
  // The sum is built up in floating point, 0.05 + 0.1 + 0.5 + 5 + 50 + 50, so it is compared with
  // a tolerance of a few units in the last place.
  for (const auto& [series, value] : expected) EXPECT_DOUBLE_EQ(sample(samples, series), value) << series;
}

TEST(Metrics, CountersTakeConcurrentUpdatesWithoutLoss) {
  metrics::Counter counter;
  metrics::Gauge gauge;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        counter.inc();
        // Each round adds 2 and takes 1 away, so 4 threads of 100000 rounds end at 400000. A lost
        // update of either kind would change the result.
        gauge.add(2);
        gauge.sub();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.value(), metrics::kCounting ? 400000u : 0u);
  EXPECT_EQ(gauge.value(), metrics::kCounting ? 400000 : 0);
}

TEST(Metrics, LabelValuesAndHelpAreEscaped) {
  metrics::ExpositionWriter writer;
  // Help text escapes the backslash and the newline; a label value escapes the double quote as
  // well, because quotes delimit it.
  writer.family("test_total", "counter", "Back\\slash and\nnewline.");
  writer.sample("test_total", {{"peer", "a\"b\\c\nd"}}, std::uint64_t{1});
  EXPECT_EQ(std::move(writer).take(),
            "# HELP test_total Back\\\\slash and\\nnewline.\n# TYPE test_total counter\n"
            "test_total{peer=\"a\\\"b\\\\c\\nd\"} 1\n");
}

TEST(Metrics, HttpIngestionCountsEveryRequestByOutcome) {
  // A backlog bound of one byte: the first request goes in, the next is refused.
  varrow::ingest::RequestQueue queue(1);
  ServerRunner runner;
  HttpClient client(runner.start(counted_server(queue.sender()).routes()));
  // Earlier tests may have moved these counters already, so only the change from here on is
  // compared.
  const auto before = parse_exposition(metrics::render_service_metrics());

  const std::string valid = R"({"log_t":"2023-05-06T07:08:09Z","app":"a","msg":"m"})";
  // The order matters. This request fills the backlog and nothing empties it; the two bad ones are
  // then still answered 400, not 503, so a request is checked before room is asked for. Only the
  // valid one at the end meets the full backlog.
  EXPECT_EQ(client.request("POST", "/log", valid).status, 201u);
  EXPECT_EQ(client.request("POST", "/log", R"({"app":"a"})").status, 400u);
  EXPECT_EQ(client.request("POST", "/log", "not json").status, 400u);
  EXPECT_EQ(client.request("POST", "/log", valid).status, 503u);

  const auto after = parse_exposition(metrics::render_service_metrics());
  if (!metrics::kCounting) GTEST_SKIP() << "counting is compiled out";
  // Each request has one outcome: 4 received are 1 accepted, 2 invalid and 1 refused for the
  // backlog.
  for (const auto& [series, moved] : std::vector<std::pair<std::string, double>>{
           {R"(varrow_ingest_requests_received_total{adapter="http"})", 4},
           {R"(varrow_ingest_requests_accepted_total{adapter="http"})", 1},
           {R"(varrow_ingest_requests_rejected_total{adapter="http",reason="invalid"})", 2},
           {R"(varrow_ingest_requests_rejected_total{adapter="http",reason="backlog_full"})", 1},
           {R"(varrow_ingest_requests_received_total{adapter="nats"})", 0},
       }) {
    EXPECT_EQ(sample(after, series) - sample(before, series), moved) << series;
  }
}

TEST(Metrics, BatchesAndExportsCountEachRecordAndTheBytesAsTheyArrived) {
  // No bound in practice, so a record can only be rejected for its content.
  varrow::ingest::RequestQueue queue(std::numeric_limits<std::size_t>::max());
  ServerRunner runner;
  HttpClient client(runner.start(counted_server(queue.sender()).routes()));
  const auto before = parse_exposition(metrics::render_service_metrics());

  const std::string valid = R"({"log_t":"2023-05-06T07:08:09Z","app":"a","msg":"m"})";
  // Three records, one of them invalid; the newline at the end does not start a fourth. The batch
  // is still answered 201, as its good lines are kept.
  const std::string batch = varrow::testing::compress(valid + "\n" + valid + "\nnot json\n");
  EXPECT_EQ(
      client.request("POST", "/log", batch, {{"Content-Type", "application/x-ndjson"}, {"Content-Encoding", "gzip"}})
          .status,
      201u);
  // The second record is rejected for its span id, which is one byte long where OpenTelemetry has
  // eight. The export as a whole still gets 200.
  const std::string export_json =
      R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"stringValue":"x"}},{"spanId":"00"}]}]}]})";
  EXPECT_EQ(client.request("POST", "/v1/logs", export_json, {{"Content-Type", "application/json"}}).status, 200u);

  const auto after = parse_exposition(metrics::render_service_metrics());
  if (!metrics::kCounting) GTEST_SKIP() << "counting is compiled out";
  // Records are counted one by one, but bytes as sent: for the batch that is the compressed size.
  // The "http" scope stays at 0 although the batch went to /log, because its content type moves it
  // to "ndjson".
  for (const auto& [series, moved] : std::vector<std::pair<std::string, double>>{
           {R"(varrow_ingest_requests_received_total{adapter="ndjson"})", 3},
           {R"(varrow_ingest_requests_accepted_total{adapter="ndjson"})", 2},
           {R"(varrow_ingest_requests_rejected_total{adapter="ndjson",reason="invalid"})", 1},
           {R"(varrow_ingest_received_bytes_total{adapter="ndjson"})", static_cast<double>(batch.size())},
           {R"(varrow_ingest_requests_received_total{adapter="otlp"})", 2},
           {R"(varrow_ingest_requests_accepted_total{adapter="otlp"})", 1},
           {R"(varrow_ingest_requests_rejected_total{adapter="otlp",reason="invalid"})", 1},
           {R"(varrow_ingest_received_bytes_total{adapter="otlp"})", static_cast<double>(export_json.size())},
           {R"(varrow_ingest_requests_received_total{adapter="http"})", 0},
       }) {
    EXPECT_EQ(sample(after, series) - sample(before, series), moved) << series;
  }
}

TEST(Readiness, ListenersExpectedBeyondTheFixedOnesHoldStartUpBackEachApart) {
  metrics::Readiness readiness;
  int started_calls = 0;
  readiness.on_started([&] { ++started_calls; });
  using L = metrics::Readiness::Listener;
  // Each call adds one more listener to wait for and returns a value of its own, to be handed to
  // mark_listening later. Both are asked for before anything is marked.
  const L first = readiness.expect_listener();
  const L second = readiness.expect_listener();
  EXPECT_NE(first, second);
  readiness.mark_database_answered();
  for (L listener : {L::Queries, L::Monitoring, L::Admin}) readiness.mark_listening(listener);
  readiness.mark_listening(first);
  readiness.mark_listening(first);  // marking one twice does not stand for the other
  EXPECT_EQ(readiness.status().reason, "starting");
  EXPECT_EQ(started_calls, 0);
  // The last missing mark completes the start-up and runs the callback before it returns, so the
  // count can be read straight away.
  readiness.mark_listening(second);
  EXPECT_TRUE(readiness.status().ready);
  EXPECT_EQ(started_calls, 1);
}

TEST(Readiness, ReadyOnlyOnceStartedAndWhileNothingHoldsStoringBack) {
  metrics::Readiness readiness;
  int started_calls = 0;
  readiness.on_started([&] { ++started_calls; });
  using L = metrics::Readiness::Listener;
  const L ingestion = readiness.expect_listener();

  readiness.mark_database_answered();
  // Everything but Admin, so that exactly one condition still holds start-up back.
  for (L listener : {ingestion, L::Queries, L::Monitoring}) readiness.mark_listening(listener);
  EXPECT_EQ(readiness.status().reason, "starting");
  EXPECT_EQ(started_calls, 0);
  readiness.mark_listening(L::Admin);
  readiness.mark_listening(L::Admin);  // a listener bound again later starts nothing anew
  EXPECT_EQ(started_calls, 1);
  EXPECT_TRUE(readiness.status().ready);

  // The backlog is asked at each reading, as its owner knows it.
  std::atomic<bool> full{false};
  readiness.set_backlog_source([&full] { return full.load(); });
  struct Case {
    bool reachable, stalled, full;
    const char* reason;
  };
  // Each row sets all three conditions, so nothing carries over from the row before. The fourth
  // row has all of them wrong and shows that an unreachable database is the reason named first.
  for (const Case& c : {Case{false, false, false, "database unreachable"}, Case{true, true, false, "storing stalled"},
                        Case{true, false, true, "backlog full"}, Case{false, true, true, "database unreachable"},
                        Case{true, false, false, ""}}) {
    readiness.set_database_reachable(c.reachable);
    readiness.set_stalled(c.stalled);
    full = c.full;
    EXPECT_EQ(readiness.status().ready, std::string_view(c.reason).empty()) << c.reason;
    EXPECT_EQ(readiness.status().reason, c.reason);
  }
  full = true;
  // Without a source the backlog no longer counts, although "full" is still true. It also drops
  // the reference to "full", which is destroyed before readiness.
  readiness.set_backlog_source(nullptr);
  EXPECT_TRUE(readiness.status().ready);
}

TEST(AdminListener, ServesHealthReadinessMetricsMountedRoutesAnd404) {
  // A mount is a function that adds its routes to the table it is given; the listener serves them
  // beside its own.
  varrow::admin::Mount page = [](varrow::http::Routes& routes) {
    routes.add(varrow::http::Method::Get, "/page",
               [](varrow::http::Request&) -> boost::asio::awaitable<varrow::http::Reply> {
                 auto reply = varrow::http::Reply::with_status(200);
                 reply.response.body = "page";
                 co_return reply;
               });
  };
  ServerRunner runner;
  HttpClient client(runner.start(varrow::admin::make_routes({page})));

  auto health = client.request("GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(health.header_values("Content-Type"), std::vector<std::string>{"application/json"});

  // The process-wide readiness: this process never finished a start-up.
  auto ready = client.request("GET", "/ready");
  EXPECT_EQ(ready.status, 503u);
  EXPECT_EQ(ready.body, R"({"status":"not ready","reason":"starting"})");

  auto text = client.request("GET", "/metrics");
  EXPECT_EQ(text.status, 200u);
  EXPECT_EQ(text.header_values("Content-Type"), std::vector<std::string>{std::string(metrics::kExpositionContentType)});
  // The gauge agrees with the 503 above. Both need a process in which no test marks the shared
  // readiness as started.
  EXPECT_EQ(sample(parse_exposition(text.body), "varrow_ready"), 0);

  EXPECT_EQ(client.request("GET", "/page").body, "page");
  // An unknown path gives 404 and a known path with the wrong method 405, while HEAD is answered
  // wherever GET is.
  EXPECT_EQ(client.request("GET", "/nothing").status, 404u);
  EXPECT_EQ(client.request("HEAD", "/health").status, 200u);
  EXPECT_EQ(client.request("POST", "/health").status, 405u);
}
