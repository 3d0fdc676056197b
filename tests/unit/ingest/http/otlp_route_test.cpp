// POST /v1/logs on the ingestion server: both encodings, compression, the
// answers of OTLP/HTTP, and back-pressure that exporters retry on.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "google/rpc/status.pb.h"
#include "ingest/http/routes.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "support/compress.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/records.hpp"

using varrow::ingest::RequestQueue;
using varrow::ingest::http::make_server;
using varrow::testing::HttpClient;
using varrow::testing::HttpResponse;
using varrow::testing::ServerRunner;
namespace otlp = opentelemetry::proto;

namespace {

using varrow::testing::kAll;

// Joins app and message as "svc:a", so one comparison covers the service name, the text and the
// order, then hands the batch back to free its room.
std::vector<std::string> drained_apps_and_messages(RequestQueue& queue) {
  std::vector<std::string> out;
  auto batch = queue.try_receive_batch(kAll, kAll);
  for (auto& s : batch) out.push_back(s.request.app + ":" + s.request.msg);
  queue.finished(batch);
  return out;
}

// Builds a serialized export with one resource, whose service.name "svc" becomes the app of each
// request. With bad_trace_last the last record gets a one-byte trace id where OTLP wants 16; the
// protobuf still decodes, so only that record is at fault. The flag needs at least one body, since
// it addresses index size - 1.
std::string export_of(const std::vector<std::string>& bodies, bool bad_trace_last = false) {
  otlp::collector::logs::v1::ExportLogsServiceRequest request;
  auto* resource = request.add_resource_logs();
  auto* name = resource->mutable_resource()->add_attributes();
  name->set_key("service.name");
  name->mutable_value()->set_string_value("svc");
  auto* scope = resource->add_scope_logs();
  for (const auto& body : bodies) scope->add_log_records()->mutable_body()->set_string_value(body);
  if (bad_trace_last) scope->mutable_log_records(static_cast<int>(bodies.size()) - 1)->set_trace_id("x");
  return request.SerializeAsString();
}

// The content type chooses the decoder and also the encoding of the answer, errors included.
const varrow::testing::HeaderList kProtobuf{{"Content-Type", "application/x-protobuf"}};
const varrow::testing::HeaderList kJson{{"Content-Type", "application/json"}};

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. An
// empty body parses too: a protobuf message with no field set serializes to zero bytes.
otlp::collector::logs::v1::ExportLogsServiceResponse response_of(const HttpResponse& r) {
  otlp::collector::logs::v1::ExportLogsServiceResponse response;
  EXPECT_TRUE(response.ParseFromString(r.body));
  return response;
}

TEST(OtlpRoute, ExportsInEitherEncodingAreQueuedAndAnsweredInTheirOwn) {
  RequestQueue queue(kAll);
  ServerRunner runner;
  HttpClient client(runner.start(make_server(queue.sender()).routes()));

  auto proto = client.request("POST", "/v1/logs", export_of({"a", "b"}), kProtobuf);
  EXPECT_EQ(proto.status, 200);
  EXPECT_EQ(proto.header_values("Content-Type"), std::vector<std::string>{"application/x-protobuf"});
  EXPECT_EQ(proto.header_values("Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
  // Full success leaves partial_success unset, which is different from setting it with a count of
  // zero.
  EXPECT_FALSE(response_of(proto).has_partial_success());

  // "c" is fine and "bad" carries the short trace id. The export still answers 200, since one bad
  // record doesn't sink its neighbours; the count and the text name what was dropped.
  auto gzipped = client.request("POST", "/v1/logs", varrow::testing::compress(export_of({"c", "bad"}, true)),
                                {{"Content-Type", "application/x-protobuf"}, {"Content-Encoding", "gzip"}});
  EXPECT_EQ(gzipped.status, 200);
  auto partial = response_of(gzipped);
  EXPECT_EQ(partial.partial_success().rejected_log_records(), 1);
  EXPECT_NE(partial.partial_success().error_message().find("trace_id"), std::string::npos);

  auto json = client.request(
      "POST", "/v1/logs",
      R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"stringValue":"d"}},{"timeUnixNano":[]}]}]}]})", kJson);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.header_values("Content-Type"), std::vector<std::string>{"application/json"});
  // The count is compared with a string because protobuf's JSON mapping writes 64-bit integers as
  // strings.
  EXPECT_EQ(nlohmann::json::parse(json.body).at("partialSuccess").at("rejectedLogRecords"), "1");

  // Six records were sent in three exports and two were rejected, leaving these four. The JSON
  // export named no resource, so its app falls back to "unknown_service".
  EXPECT_EQ(drained_apps_and_messages(queue),
            (std::vector<std::string>{"svc:a", "svc:b", "svc:c", "unknown_service:d"}));
}

TEST(OtlpRoute, UndecodableBodiesAndUnknownTypesAreAnsweredWithAStatus) {
  RequestQueue queue(kAll);
  ServerRunner runner;
  HttpClient client(runner.start(make_server(queue.sender()).routes()));

  const std::string whole = export_of({"x"});
  // Cutting two bytes leaves the outer length prefix promising more than remains, so decoding
  // fails as a whole and there is no single record to reject.
  auto truncated = client.request("POST", "/v1/logs", whole.substr(0, whole.size() - 2), kProtobuf);
  EXPECT_EQ(truncated.status, 400);
  google::rpc::Status status;
  ASSERT_TRUE(status.ParseFromString(truncated.body));
  // 3 is INVALID_ARGUMENT among the google.rpc codes.
  EXPECT_EQ(status.code(), 3);
  EXPECT_FALSE(status.message().empty());

  // Well-formed JSON of the wrong shape: resourceLogs has to be an array.
  auto bad_json = client.request("POST", "/v1/logs", "{\"resourceLogs\": 5}", kJson);
  EXPECT_EQ(bad_json.status, 400);
  EXPECT_EQ(nlohmann::json::parse(bad_json.body).at("code"), 3);

  // Fails before any JSON is read, yet the status still comes back as JSON, because the request's
  // Content-Type decides that.
  auto bad_gzip = client.request("POST", "/v1/logs", "not gzip",
                                 {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
  EXPECT_EQ(bad_gzip.status, 400);
  EXPECT_EQ(nlohmann::json::parse(bad_gzip.body).at("code"), 3);

  EXPECT_EQ(client.request("POST", "/v1/logs", "{}", {{"Content-Type", "text/plain"}}).status, 415);
  EXPECT_EQ(client.request("GET", "/v1/logs").status, 405);
  EXPECT_TRUE(drained_apps_and_messages(queue).empty());
}

TEST(OtlpRoute, ATenMegabyteAttributeIsKeptWholeBesideTheOtherRecords) {
  RequestQueue queue(kAll);
  ServerRunner runner;
  HttpClient client(runner.start(make_server(queue.sender()).routes()), std::chrono::seconds(30));
  // 10 MiB, or 10485760 bytes, in a single attribute.
  const std::string big(10u << 20, 'v');
  otlp::collector::logs::v1::ExportLogsServiceRequest request;
  auto* records = request.add_resource_logs()->add_scope_logs();
  auto* large = records->add_log_records();
  large->mutable_body()->set_string_value("large");
  auto* attribute = large->add_attributes();
  attribute->set_key("blob");
  attribute->mutable_value()->set_string_value(big);
  records->add_log_records()->mutable_body()->set_string_value("small");
  EXPECT_EQ(client.request("POST", "/v1/logs", request.SerializeAsString(), kProtobuf).status, 200);

  // Received directly and not through the helper, which drops meta. The batch must therefore be
  // handed back by hand, after the last read from it.
  auto batch = queue.try_receive_batch(kAll, kAll);
  ASSERT_EQ(batch.size(), 2u);
  // get_ref looks at the string in place, which avoids copying 10 MiB just to measure it.
  EXPECT_EQ(batch[0].request.meta.at("attributes").at("blob").get_ref<const std::string&>().size(), big.size());
  EXPECT_EQ(batch[1].request.msg, "small");
  queue.finished(batch);
}

// Where /log answers 503 for a full backlog, this route answers 429 with a status body, and keeps
// 503 for a queue that is closed. Both carry Retry-After.
TEST(OtlpRoute, AFullBacklogAsksTheExporterToRetry) {
  varrow::testing::LogCapture::instance().clear();
  RequestQueue queue(1);  // one request at a time
  ServerRunner runner;
  HttpClient client(runner.start(make_server(queue.sender()).routes()));
  EXPECT_EQ(client.request("POST", "/v1/logs", export_of({"first"}), kProtobuf).status, 200);
  auto full = client.request("POST", "/v1/logs", export_of({"second", "third"}), kProtobuf);
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.header_values("Retry-After"), std::vector<std::string>{"1"});
  google::rpc::Status status;
  ASSERT_TRUE(status.ParseFromString(full.body));
  // 8 is RESOURCE_EXHAUSTED among the google.rpc codes.
  EXPECT_EQ(status.code(), 8);
  // Neither "second" nor "third" was queued: an export is refused whole, so retrying it creates no
  // duplicates.
  EXPECT_EQ(drained_apps_and_messages(queue), std::vector<std::string>{"svc:first"});

  // The queue was just drained and has room again, so the 503 below comes from closing alone.
  queue.close();
  auto stopping = client.request("POST", "/v1/logs", export_of({"late"}), kProtobuf);
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(stopping.header_values("Retry-After"), std::vector<std::string>{"1"});
}

}  // namespace
