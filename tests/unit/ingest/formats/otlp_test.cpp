// The OTLP logs reader: the mapping of each field, both encodings agreeing,
// and bodies that are not exports.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "ingest/formats/otlp.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"

using nlohmann::json;
using varrow::DateTime;
using varrow::Level;
using varrow::LogRequest;
using namespace varrow::ingest::formats;
namespace otlp = opentelemetry::proto;

namespace {

// Later than kTime, so a record that fell back to the time of receipt cannot be mistaken for one
// that brought its own.
const DateTime kReceived = DateTime::from_parts(1'800'000'000, 0, 0);
// In nanoseconds: 1,700,000,000 seconds and 123,456,789 nanoseconds, the two parts that the
// mapping check expects. The distinct digits would show a loss of precision.
constexpr std::uint64_t kTime = 1'700'000'000'123'456'789ull;

void set_string(otlp::common::v1::KeyValue* kv, const std::string& key, const std::string& value) {
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

// Two resources: one named, one without service.name. The first's records
// cover each mapping rule; its last record has a trace id of the wrong length.
otlp::collector::logs::v1::ExportLogsServiceRequest sample_export() {
  otlp::collector::logs::v1::ExportLogsServiceRequest request;
  auto* named = request.add_resource_logs();
  set_string(named->mutable_resource()->add_attributes(), "service.name", "checkout");
  set_string(named->mutable_resource()->add_attributes(), "host.name", "web-1");
  auto* scope = named->add_scope_logs();
  scope->mutable_scope()->set_name("orders");

  auto* full = scope->add_log_records();
  full->set_time_unix_nano(kTime);
  // Five nanoseconds off the record's own time, so a reader that took the observed time first
  // would fail the comparison.
  full->set_observed_time_unix_nano(kTime + 5);
  // Number 14 lies in the warning range. The text next to it does not decide the level here but
  // must still be kept in meta.
  full->set_severity_number(14);
  full->set_severity_text("WARN2");
  full->mutable_body()->set_string_value("stock low");
  // The length is given because the id holds zero bytes; without it the string would end at the
  // first of them. The span id below even starts with one and would be empty.
  full->set_trace_id(std::string("\x5b\x8e\xfb\xf1\x8b\x41\x4b\x0d\x9a\x10\x00\x00\x00\x00\x00\xff", 16));
  full->set_span_id(std::string("\x00\x01\x02\x03\xaa\xbb\xcc\xdd", 8));
  set_string(full->add_attributes(), "sku", "A-1");
  auto* count = full->add_attributes();
  count->set_key("count");
  count->mutable_value()->set_int_value(-3);
  auto* ratio = full->add_attributes();
  ratio->set_key("ratio");
  // JSON has no number for NaN, so it must come out as the text "NaN", in meta as in OTLP's JSON
  // encoding.
  ratio->mutable_value()->set_double_value(NAN);
  auto* flag = full->add_attributes();
  flag->set_key("flag");
  flag->mutable_value()->set_bool_value(true);
  auto* raw = full->add_attributes();
  raw->set_key("raw");
  // Bytes come out as base64: 00 FF 10 becomes "AP8Q", the same text that the JSON sample carries.
  raw->mutable_value()->set_bytes_value(std::string("\x00\xff\x10", 3));
  auto* list = full->add_attributes();
  list->set_key("list");
  list->mutable_value()->mutable_array_value()->add_values()->set_int_value(1);
  list->mutable_value()->mutable_array_value()->add_values()->set_string_value("two");
  auto* nested = full->add_attributes();
  nested->set_key("nested");
  set_string(nested->mutable_value()->mutable_kvlist_value()->add_values(), "k", "v");

  auto* by_text = scope->add_log_records();
  // The record's own time stays unset, which reads as 0, so the observed time has to take its
  // place.
  by_text->set_observed_time_unix_nano(kTime);
  by_text->set_severity_text("error");
  // A body that is a map has no plain text; the message is expected to be its JSON,
  // {"event":"paid"}.
  set_string(by_text->mutable_body()->mutable_kvlist_value()->add_values(), "event", "paid");

  // A record without fields is still a record: it becomes an Info message with an empty text and
  // the time of receipt.
  scope->add_log_records();  // nothing at all

  auto* bad_trace = scope->add_log_records();
  // Three bytes where a trace id has sixteen. The JSON sample says "abc", which is not 32 hex
  // digits, so both encodings must refuse this record.
  bad_trace->set_trace_id("abc");
  bad_trace->mutable_body()->set_string_value("refused");

  // This one sets no resource attributes, so the app falls back to kUnknownService and meta has no
  // "resource" key.
  auto* anonymous = request.add_resource_logs();
  anonymous->add_scope_logs()->add_log_records()->mutable_body()->set_string_value("who");
  return request;
}

// The same export in OTLP's JSON encoding.
const char* kSampleJson = R"({"resourceLogs":[
  {"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"checkout"}},
                             {"key":"host.name","value":{"stringValue":"web-1"}}]},
   "scopeLogs":[{"scope":{"name":"orders"},"logRecords":[
     {"timeUnixNano":"1700000000123456789","observedTimeUnixNano":"1700000000123456794","severityNumber":14,
      "severityText":"WARN2","body":{"stringValue":"stock low"},
      "traceId":"5B8EFBF18B414B0D9A100000000000FF","spanId":"00010203aabbccdd",
      "attributes":[{"key":"sku","value":{"stringValue":"A-1"}},{"key":"count","value":{"intValue":"-3"}},
                    {"key":"ratio","value":{"doubleValue":"NaN"}},{"key":"flag","value":{"boolValue":true}},
                    {"key":"raw","value":{"bytesValue":"AP8Q"}},
                    {"key":"list","value":{"arrayValue":{"values":[{"intValue":1},{"stringValue":"two"}]}}},
                    {"key":"nested","value":{"kvlistValue":{"values":[{"key":"k","value":{"stringValue":"v"}}]}}}]},
     {"observedTimeUnixNano":1700000000123456789,"severityText":"error",
      "body":{"kvlistValue":{"values":[{"key":"event","value":{"stringValue":"paid"}}]}}},
     {},
     {"traceId":"abc","body":{"stringValue":"refused"}}]}]},
  {"scopeLogs":[{"logRecords":[{"body":{"stringValue":"who"}}]}]}]})";

// Shared by both encodings, so they are held to the same result. The exports carry five records
// and the fourth is refused, which moves the record of the second resource up to index 3.
void expect_sample_mapping(const OtlpBatch& batch) {
  // Stops here if the count is wrong, since the checks below index up to 3.
  ASSERT_EQ(batch.requests.size(), 4u);
  EXPECT_EQ(batch.rejected, 1u);
  EXPECT_NE(batch.rejection.find("trace"), std::string::npos) << batch.rejection;

  const LogRequest& full = batch.requests[0];
  EXPECT_EQ(full.lvl, Level::Warning);
  EXPECT_EQ(full.app, "checkout");
  EXPECT_EQ(full.msg, "stock low");
  EXPECT_EQ(full.log_t, DateTime::from_parts(1'700'000'000, 123'456'789, 0));
  // meta is compared whole, so a surplus key fails as well. Ids come out as lower-case hex,
  // although the JSON sample writes its trace id in capitals, and the count is a number, although
  // JSON brings it as the text "-3".
  EXPECT_EQ(full.meta, json::parse(R"({
    "attributes": {"sku": "A-1", "count": -3, "ratio": "NaN", "flag": true, "raw": "AP8Q",
                   "list": [1, "two"], "nested": {"k": "v"}},
    "resource": {"service.name": "checkout", "host.name": "web-1"},
    "scope": "orders", "trace_id": "5b8efbf18b414b0d9a100000000000ff", "span_id": "00010203aabbccdd",
    "severity_text": "WARN2"})"));

  const LogRequest& by_text = batch.requests[1];
  EXPECT_EQ(by_text.lvl, Level::Error);
  EXPECT_EQ(by_text.log_t, DateTime::from_parts(1'700'000'000, 123'456'789, 0));  // observed time
  EXPECT_EQ(by_text.msg, R"({"event":"paid"})");

  const LogRequest& empty = batch.requests[2];
  EXPECT_EQ(empty.lvl, Level::Info);
  EXPECT_EQ(empty.log_t, kReceived);
  EXPECT_EQ(empty.msg, "");

  EXPECT_EQ(batch.requests[3].app, std::string(kUnknownService));
  EXPECT_EQ(batch.requests[3].msg, "who");
  EXPECT_FALSE(batch.requests[3].meta.contains("resource"));
}

TEST(OtlpReader, ProtobufMapsEveryField) {
  auto batch = read_otlp_protobuf(sample_export().SerializeAsString(), kReceived);
  ASSERT_TRUE(batch) << batch.error();
  expect_sample_mapping(*batch);
}

TEST(OtlpReader, JsonMapsLikeProtobuf) {
  // The sample mixes the spellings that the encoding permits: 64-bit values appear as strings and
  // as plain numbers, both for times and for intValue.
  auto batch = read_otlp_json(kSampleJson, kReceived);
  ASSERT_TRUE(batch) << batch.error();
  expect_sample_mapping(*batch);
}

// A number from 1 to 24 decides alone, so 8 with the text "ERROR" is Debug. The cases sit on the
// edges of the ranges: 1 to 8 Debug, 9 to 12 Info, 13 to 16 Warning, 17 to 24 Error. Outside them,
// as with 0, 25 or -1, the text decides regardless of case, and without a text the level is Info.
TEST(OtlpReader, SeverityNumberFirstThenText) {
  const struct {
    std::int64_t number;
    const char* text;
    Level level;
  } cases[] = {
      {1, "", Level::Debug},      {8, "ERROR", Level::Debug},   {9, "", Level::Info},
      {12, "", Level::Info},      {13, "", Level::Warning},     {16, "", Level::Warning},
      {17, "", Level::Error},     {24, "", Level::Error},       {0, "", Level::Info},
      {0, "trace", Level::Debug}, {0, "Debug", Level::Debug},   {0, "WARNING", Level::Warning},
      {0, "Error", Level::Error}, {0, "fatal", Level::Error},   {0, "CRITICAL", Level::Error},
      {0, "notice", Level::Info}, {25, "warn", Level::Warning}, {-1, "", Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(otlp_level(c.number, c.text), c.level) << c.number << " " << c.text;
}

TEST(OtlpReader, BodiesThatAreNoExportAreRefusedWhole) {
  const std::string valid = sample_export().SerializeAsString();
  // A nesting deeper than any reader takes: 300 arrays inside each other.
  otlp::collector::logs::v1::ExportLogsServiceRequest deep;
  auto* value = deep.add_resource_logs()->add_scope_logs()->add_log_records()->mutable_body();
  // Each round puts one value into the array held by the last and steps into it, so the message
  // grows inwards. Every level costs two nested messages, the array and the value, well past
  // protobuf's default limit of 100.
  for (int i = 0; i < 300; ++i) value = value->mutable_array_value()->add_values();
  std::string deep_json = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":)";
  for (int i = 0; i < 300; ++i) deep_json += R"({"arrayValue":{"values":[)";
  // Closes what the loop above opened, with the innermost array left empty. The text is otherwise
  // well formed, so its depth is the only reason to refuse it.
  for (int i = 0; i < 300; ++i) deep_json += "]}}";
  deep_json += "}]}]}]}";

  // The first body lacks its last seven bytes, though the enclosing lengths still promise them.
  // The second claims a field of 4,294,967,295 bytes (the varint FF FF FF FF 0F) and then ends.
  for (const std::string& body :
       {valid.substr(0, valid.size() - 7), std::string("\x0a\xff\xff\xff\xff\x0f", 6),
        std::string("\x0f", 1) /* a wire type that does not exist */, deep.SerializeAsString()}) {
    EXPECT_FALSE(read_otlp_protobuf(body, kReceived)) << body.size();
  }
  // An empty text is no JSON and is refused, while zero bytes are a valid protobuf message with no
  // field set. A wrong type above the records, such as an object for scopeLogs, refuses the whole
  // body; the next test shows that inside a record it costs only that record.
  for (const std::string body :
       {std::string(""), std::string("{"), std::string("[]"), std::string(R"({"resourceLogs":5})"),
        std::string(R"({"resourceLogs":[{"scopeLogs":{}}]})"), std::string("{} x"),
        std::string("{\"resourceLogs\":[\"\xff\"]}"), deep_json}) {
    EXPECT_FALSE(read_otlp_json(body, kReceived)) << body;
  }
  // An empty export is a valid one.
  EXPECT_TRUE(read_otlp_protobuf("", kReceived));
  EXPECT_TRUE(read_otlp_json("{}", kReceived));
}

TEST(OtlpReader, ARecordOfTheWrongShapeIsRefusedAloneAndTheOthersKept) {
  // The three in the middle are wrong in different ways: a boolean as time, a word as integer, and
  // a span id of two bytes instead of eight. The last gives its severity by the name of the enum
  // value, which must be taken like the number 17.
  const char* body = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[
    {"body":{"stringValue":"first"}},
    {"timeUnixNano":true},
    {"attributes":[{"key":"a","value":{"intValue":"twelve"}}]},
    {"spanId":"0011"},
    {"severityNumber":"SEVERITY_NUMBER_ERROR","body":{"stringValue":"last"}}]}]}]})";
  auto batch = read_otlp_json(body, kReceived);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->requests.size(), 2u);
  EXPECT_EQ(batch->requests[0].msg, "first");
  EXPECT_EQ(batch->requests[1].msg, "last");
  EXPECT_EQ(batch->requests[1].lvl, Level::Error);
  EXPECT_EQ(batch->rejected, 3u);
  // One reason is given in full and the others are only counted: three refused records make one
  // reason "and 2 more".
  EXPECT_NE(batch->rejection.find("(and 2 more records refused)"), std::string::npos) << batch->rejection;

  // Protobuf: a text that is not UTF-8 refuses its record only.
  otlp::collector::logs::v1::ExportLogsServiceRequest request;
  auto* records = request.add_resource_logs()->add_scope_logs();
  records->add_log_records()->mutable_body()->set_string_value("kept");
  // Neither FF nor FE can occur in UTF-8. The bad text sits in an attribute, so a check of the
  // body alone would miss it.
  set_string(records->add_log_records()->add_attributes(), "k", "\xff\xfe");
  auto read = read_otlp_protobuf(request.SerializeAsString(), kReceived);
  if (read) {
    EXPECT_EQ(read->requests.size(), 1u);
    EXPECT_EQ(read->rejected, 1u);
  } else {  // the protobuf runtime may refuse the whole message first
    EXPECT_FALSE(read.error().empty());
  }
}

TEST(OtlpReader, AnswersInBothEncodings) {
  otlp::collector::logs::v1::ExportLogsServiceResponse all;
  ASSERT_TRUE(all.ParseFromString(otlp_protobuf_response(0, "")));
  // With nothing rejected the field must be absent and not merely zero, so that the answer reads
  // as full success.
  EXPECT_FALSE(all.has_partial_success());
  otlp::collector::logs::v1::ExportLogsServiceResponse partial;
  ASSERT_TRUE(partial.ParseFromString(otlp_protobuf_response(2, "why")));
  EXPECT_EQ(partial.partial_success().rejected_log_records(), 2);
  EXPECT_EQ(partial.partial_success().error_message(), "why");

  EXPECT_EQ(otlp_json_response(0, ""), "{}");
  // The count is a 64-bit integer, which protobuf's JSON form writes as a string, hence "2" in
  // quotes. Both sides are parsed first, so the order of keys and the spacing do not matter.
  EXPECT_EQ(json::parse(otlp_json_response(2, "a \"quoted\" why")),
            json::parse(R"({"partialSuccess":{"rejectedLogRecords":"2","errorMessage":"a \"quoted\" why"}})"));
  // Here the code is a plain number, since 32-bit integers are not quoted.
  EXPECT_EQ(json::parse(otlp_json_status(3, "bad")), json::parse(R"({"code":3,"message":"bad"})"));
}

}  // namespace
