/*
 * Turns OTLP log exports, in protobuf or JSON, into the program's own log requests, and writes the
 * answers in the same two encodings. Both readers walk resources, then scopes, then records, and
 * bring each record into one neutral form, from which a single function builds the request; what a
 * record means is therefore decided in one place for both encodings. A record that cannot be read
 * is counted and left out while its neighbours go on, whereas a body whose outer structure is
 * wrong fails as a whole.
 */
#include "ingest/formats/otlp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/stubs/logging.h>
#include <nlohmann/json.hpp>

#include "google/rpc/status.pb.h"
#include "model/json_reader.hpp"
#include "model/json_text.hpp"
#include "model/text.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"

namespace varrow::ingest::formats {
namespace {

namespace otlp = opentelemetry::proto;
using nlohmann::json;

// Why records were left out: the first reason in full, the others counted.
class Rejections {
 public:
  // Only the first reason is stored, so a batch with thousands of bad records costs one string and
  // a counter.
  void add(std::string why) {
    if (count_++ == 0) first_ = std::move(why);
  }
  void into(OtlpBatch& batch) const {
    batch.rejected = count_;
    if (count_ == 1) batch.rejection = first_;
    // Three refusals give the first reason followed by "(and 2 more records refused)". With none,
    // the batch's text is left untouched.
    if (count_ > 1) batch.rejection = fmt::format("{} (and {} more records refused)", first_, count_ - 1);
  }

 private:
  std::size_t count_ = 0;
  std::string first_;
};

// Why a record or a body was refused. A type of its own: a text and a JSON
// value both take a std::string, so a result of either could not tell a
// failure from a value.
class Fault {
 public:
  Fault() = default;
  static Fault because(std::string text) {
    Fault fault;
    fault.text = std::move(text);
    return fault;
  }
  std::string text;
};

// What one record contributes, whichever encoding it came in.
struct RecordParts {
  std::int64_t severity_number = 0;
  std::string severity_text;
  std::uint64_t time = 0;
  std::uint64_t observed = 0;
  // Empty means that the record had no body at all; a body whose AnyValue has nothing set is
  // present and holds JSON null.
  std::optional<json> body;
  json attributes = json::object();
  std::string trace_id;  // lower-case hex, empty when absent
  std::string span_id;
  std::string event_name;
};

// What every record of one scope of one resource shares.
struct Origin {
  std::string app;
  // Not owned: the object must outlive this Origin. Both readers declare it just before the
  // Origin, in the same pass of the loop over resources.
  const json* resource = nullptr;  // an object of the resource's attributes
  std::string scope;
};

// The application is the resource's "service.name". A missing name, one that is not a string and
// an empty one all give kUnknownService.
std::string app_of(const json& resource) {
  const auto name = resource.find("service.name");
  if (name != resource.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
    return name->get<std::string>();
  }
  return std::string(kUnknownService);
}

// Splits nanoseconds since the epoch into whole seconds and the rest: 1'500'000'000 becomes 1
// second and 500'000'000 nanoseconds. The largest 64-bit input is about 18.4 billion seconds, so
// the signed cast cannot overflow.
DateTime time_of(std::uint64_t nanos) {
  return DateTime::from_parts(static_cast<std::int64_t>(nanos / 1'000'000'000u),
                              static_cast<std::uint32_t>(nanos % 1'000'000'000u), 0);
}

// Takes `parts` by value so that its strings and attributes can be moved into the request. The
// level is worked out first because it reads severity_text, which is moved away further down.
LogRequest build(const Origin& origin, RecordParts parts, const DateTime& received) {
  LogRequest request;
  request.lvl = otlp_level(parts.severity_number, parts.severity_text);
  request.app = origin.app;
  // Zero stands for "not set" in both times. The record's own time wins, then the time it was
  // observed, and last the time this body was received.
  const std::uint64_t nanos = parts.time != 0 ? parts.time : parts.observed;
  request.log_t = nanos != 0 ? time_of(nanos) : received;
  // A string body becomes the message as it is, without quotes; any other value is written as JSON
  // text. Without a body the message keeps its default.
  if (parts.body) {
    if (parts.body->is_string()) {
      request.msg = parts.body->get<std::string>();
    } else {
      json_text::append_value(request.msg, *parts.body);
    }
  }
  json meta = json::object();
  if (!parts.attributes.empty()) meta["attributes"] = std::move(parts.attributes);
  // Copied, not moved, unlike the record's own parts: the other records of the same resource still
  // need it. Empty parts get no key, so a bare record ends up with an empty meta object.
  if (origin.resource != nullptr && !origin.resource->empty()) meta["resource"] = *origin.resource;
  if (!origin.scope.empty()) meta["scope"] = origin.scope;
  if (!parts.trace_id.empty()) meta["trace_id"] = std::move(parts.trace_id);
  if (!parts.span_id.empty()) meta["span_id"] = std::move(parts.span_id);
  if (!parts.severity_text.empty()) meta["severity_text"] = std::move(parts.severity_text);
  if (!parts.event_name.empty()) meta["event_name"] = std::move(parts.event_name);
  request.meta = std::move(meta);
  return request;
}

// Two digits per byte, high half first: 0x0A gives "0a" and a 16-byte id gives 32 characters. An
// empty id stays empty, which `build` takes as absent.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. One byte gives two characters and "==", two bytes give three
  // characters and "=". The single byte 0x4D is shifted to 0x4D0000, whose top two groups are 19
  // and 16, so the result is "TQ==".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// JSON has no number for these; their names keep what was sent.
json double_value(double d) {
  // NaN compares false with everything, so it needs its own test before the sign of an infinity is
  // looked at.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return d;
}

// ---- protobuf

// A text of the message that is not UTF-8 fails the record: the table holds UTF-8 only.
bool utf8(const std::string& s) { return text::is_utf8(s); }

// Declared ahead because lists and values call each other: a value may hold a list of pairs, and
// each pair holds a value.
std::optional<json> any_value(const otlp::common::v1::AnyValue& value);

// Builds one JSON object from the pairs. A key that occurs twice keeps its last value, since the
// assignment replaces the earlier one. One text that is not UTF-8, at any depth, gives nullopt for
// the whole list.
std::optional<json> key_values(const google::protobuf::RepeatedPtrField<otlp::common::v1::KeyValue>& list) {
  json out = json::object();
  for (const auto& kv : list) {
    if (!utf8(kv.key())) return std::nullopt;
    auto value = any_value(kv.value());
    if (!value) return std::nullopt;
    out[kv.key()] = std::move(*value);
  }
  return out;
}

// Nesting is bounded by the parser's recursion limit.
std::optional<json> any_value(const otlp::common::v1::AnyValue& value) {
  using Kind = otlp::common::v1::AnyValue::ValueCase;
  switch (value.value_case()) {
    case Kind::kStringValue:
      if (!utf8(value.string_value())) return std::nullopt;
      return json(value.string_value());
    case Kind::kBoolValue: return json(value.bool_value());
    case Kind::kIntValue: return json(value.int_value());
    case Kind::kDoubleValue: return double_value(value.double_value());
    // JSON has no type for bytes. Base64 is also how the JSON encoding carries them, so both
    // readers store a string of the same form.
    case Kind::kBytesValue: return json(base64(value.bytes_value()));
    case Kind::kArrayValue: {
      json out = json::array();
      for (const auto& item : value.array_value().values()) {
        auto converted = any_value(item);
        if (!converted) return std::nullopt;
        out.push_back(std::move(*converted));
      }
      return out;
    }
    case Kind::kKvlistValue: return key_values(value.kvlist_value().values());
    case Kind::VALUE_NOT_SET: break;
  }
  // An unset value is JSON null, a valid result. Callers must keep it apart from nullopt, which
  // means that a text was not UTF-8.
  return json(nullptr);
}

// Checks and copies one protobuf record, stopping at the first fault. The reasons are noun phrases
// because the caller puts "a log record with" in front of them.
Result<RecordParts, Fault> record_parts(const otlp::logs::v1::LogRecord& record) {
  RecordParts parts;
  parts.severity_number = record.severity_number();
  parts.time = record.time_unix_nano();
  parts.observed = record.observed_time_unix_nano();
  if (!utf8(record.severity_text()) || !utf8(record.event_name())) return Fault::because("a text that is not UTF-8");
  parts.severity_text = record.severity_text();
  parts.event_name = record.event_name();
  // Presence is asked for explicitly: reading an absent body would yield an unset AnyValue, and
  // the record would seem to have a null body.
  if (record.has_body()) {
    parts.body = any_value(record.body());
    if (!parts.body) return Fault::because("a body holding a text that is not UTF-8");
  }
  auto attributes = key_values(record.attributes());
  if (!attributes) return Fault::because("an attribute holding a text that is not UTF-8");
  parts.attributes = std::move(*attributes);
  // The lengths are those of the raw bytes, before `hex` doubles them. An empty id is allowed and
  // means that the record belongs to no trace; the same holds for the span below.
  if (!record.trace_id().empty() && record.trace_id().size() != 16) {
    return Fault::because(fmt::format("a trace_id of {} bytes instead of 16", record.trace_id().size()));
  }
  if (!record.span_id().empty() && record.span_id().size() != 8) {
    return Fault::because(fmt::format("a span_id of {} bytes instead of 8", record.span_id().size()));
  }
  parts.trace_id = hex(record.trace_id());
  parts.span_id = hex(record.span_id());
  return parts;
}

// ---- JSON (OTLP's own mapping: lowerCamelCase keys, ids in hex, 64-bit
// numbers as decimal strings or numbers; the proto's field names are taken too)

const json* member(const json& object, const char* camel, const char* snake) {
  auto at = object.find(camel);
  if (at == object.end()) at = object.find(snake);
  return at == object.end() || at->is_null() ? nullptr : &*at;
}

// Accepts a JSON integer that is not negative, or a string of decimal digits. Fractions such as
// 1.5 are refused, and so are strings with a sign.
Result<std::uint64_t, Fault> unsigned_number(const json& value, const char* name) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character it cannot use, so `end` must be checked too: "12x"
    // would otherwise pass as 12. Values beyond 64 bits are reported through `ec`.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return n;
  }
  return Fault::because(fmt::format("{} is not an unsigned 64-bit number", name));
}

Result<std::int64_t, Fault> signed_number(const json& value, const char* name) {
  if (value.is_number_integer()) {
    // nlohmann's is_number_integer is also true for unsigned values. Without this test
    // 9223372036854775808, one past the largest signed value, would turn negative in the
    // conversion below.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fault::because(fmt::format("{} is out of range", name));
    }
    return value.get<std::int64_t>();
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return n;
  }
  return Fault::because(fmt::format("{} is not a 64-bit integer", name));
}

Result<json, Fault> any_from_json(const json& value);

// The JSON counterpart of `key_values`, with the same rule that the last of two equal keys wins.
// `name` only serves the error text, which says which list was at fault.
Result<json, Fault> key_values_from_json(const json& list, const char* name) {
  if (!list.is_array()) return Fault::because(fmt::format("{} is not an array", name));
  json out = json::object();
  for (const auto& kv : list) {
    if (!kv.is_object()) return Fault::because(fmt::format("an entry of {} is not an object", name));
    const json* key = member(kv, "key", "key");
    if (key == nullptr || !key->is_string()) return Fault::because(fmt::format("an entry of {} has no key", name));
    const json* value = member(kv, "value", "value");
    // A pair without a value, or with a null one, is kept under its key as JSON null.
    json converted = nullptr;
    if (value != nullptr) {
      auto read = any_from_json(*value);
      if (!read) return read.error();
      converted = std::move(*read);
    }
    out[key->get<std::string>()] = std::move(converted);
  }
  return out;
}

// Nesting is bounded by the JSON reader's depth limit.
Result<json, Fault> any_from_json(const json& value) {
  if (!value.is_object()) return Fault::because("an AnyValue is not an object");
  if (const json* s = member(value, "stringValue", "string_value")) {
    if (!s->is_string()) return Fault::because("stringValue is not a string");
    return *s;
  }
  if (const json* b = member(value, "boolValue", "bool_value")) {
    if (!b->is_boolean()) return Fault::because("boolValue is not a boolean");
    return *b;
  }
  if (const json* i = member(value, "intValue", "int_value")) {
    auto n = signed_number(*i, "intValue");
    if (!n) return n.error();
    return json(*n);
  }
  if (const json* d = member(value, "doubleValue", "double_value")) {
    if (d->is_number()) return double_value(d->get<double>());
    if (d->is_string()) {
      const auto& t = d->get_ref<const std::string&>();
      // Strings are accepted only for the three values that JSON numbers cannot express, spelled
      // as `double_value` writes them. A numeric string such as "1.5" is refused.
      if (t == "NaN" || t == "Infinity" || t == "-Infinity") return *d;
    }
    return Fault::because("doubleValue is not a number");
  }
  if (const json* bytes = member(value, "bytesValue", "bytes_value")) {
    if (!bytes->is_string()) return Fault::because("bytesValue is not a base64 string");
    // The base64 text is kept as it was sent and not decoded, since the stored form is base64
    // anyway.
    return *bytes;
  }
  if (const json* array = member(value, "arrayValue", "array_value")) {
    if (!array->is_object()) return Fault::because("arrayValue is not an object");
    json out = json::array();
    // An array without `values` is an empty array, not a fault; a key-value list without them is
    // likewise an empty object.
    if (const json* values = member(*array, "values", "values")) {
      if (!values->is_array()) return Fault::because("arrayValue.values is not an array");
      for (const auto& item : *values) {
        auto converted = any_from_json(item);
        if (!converted) return converted.error();
        out.push_back(std::move(*converted));
      }
    }
    return out;
  }
  if (const json* kvlist = member(value, "kvlistValue", "kvlist_value")) {
    if (!kvlist->is_object()) return Fault::because("kvlistValue is not an object");
    const json* values = member(*kvlist, "values", "values");
    if (values == nullptr) return json::object();
    return key_values_from_json(*values, "kvlistValue.values");
  }
  return json(nullptr);
}

// `bytes` is the length of the binary id, so 16 asks for 32 digits. An empty string passes as an
// absent id. Upper-case digits are lowered so that the same id looks alike from either encoding.
Result<std::string, Fault> hex_id(const json& value, const char* name, std::size_t bytes) {
  if (!value.is_string()) return Fault::because(fmt::format("{} is not a hex string", name));
  std::string id = value.get<std::string>();
  if (id.empty()) return id;
  if (id.size() != 2 * bytes || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); })) {
    return Fault::because(fmt::format("{} is not {} hex digits", name, 2 * bytes));
  }
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

// Reads one JSON record into the same parts as the protobuf path. Absent members keep their
// defaults, which `build` reads as "not set"; the first member of a wrong type refuses the record.
Result<RecordParts, Fault> record_parts_from_json(const json& record) {
  if (!record.is_object()) return Fault::because("a log record is not an object");
  RecordParts parts;
  if (const json* n = member(record, "severityNumber", "severity_number")) {
    if (n->is_number_integer()) {
      auto number = signed_number(*n, "severityNumber");
      if (!number) return number.error();
      parts.severity_number = *number;
    } else if (n->is_string()) {
      // The enumerator's name, as protobuf's JSON mapping writes it.
      std::string_view name = n->get_ref<const std::string&>();
      static constexpr std::string_view kPrefix = "SEVERITY_NUMBER_";
      // The prefix is optional: "SEVERITY_NUMBER_INFO2" and "INFO2" both become 9. The first
      // number of the range is enough, because the number only serves to choose a level and a
      // whole range shares one level.
      if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
      static constexpr std::pair<std::string_view, std::int64_t> kFirstOfRange[] = {
          {"TRACE", 1}, {"DEBUG", 5}, {"INFO", 9}, {"WARN", 13}, {"ERROR", 17}, {"FATAL", 21}};
      // No word here is the start of another, so at most one matches and the loop needs no break.
      // An unknown name leaves 0, and the level then comes from severityText.
      for (const auto& [word, number] : kFirstOfRange) {
        if (name.starts_with(word)) parts.severity_number = number;
      }
    } else {
      return Fault::because("severityNumber is not a number");
    }
  }
  if (const json* t = member(record, "severityText", "severity_text")) {
    if (!t->is_string()) return Fault::because("severityText is not a string");
    parts.severity_text = t->get<std::string>();
  }
  if (const json* t = member(record, "timeUnixNano", "time_unix_nano")) {
    auto n = unsigned_number(*t, "timeUnixNano");
    if (!n) return n.error();
    parts.time = *n;
  }
  if (const json* t = member(record, "observedTimeUnixNano", "observed_time_unix_nano")) {
    auto n = unsigned_number(*t, "observedTimeUnixNano");
    if (!n) return n.error();
    parts.observed = *n;
  }
  // A null body is absent here, while an empty object is a present body that reads as JSON null.
  if (const json* body = member(record, "body", "body")) {
    auto value = any_from_json(*body);
    if (!value) return value.error();
    parts.body = std::move(*value);
  }
  if (const json* attributes = member(record, "attributes", "attributes")) {
    auto read = key_values_from_json(*attributes, "attributes");
    if (!read) return read.error();
    parts.attributes = std::move(*read);
  }
  if (const json* id = member(record, "traceId", "trace_id")) {
    auto read = hex_id(*id, "traceId", 16);
    if (!read) return read.error();
    parts.trace_id = std::move(*read);
  }
  if (const json* id = member(record, "spanId", "span_id")) {
    auto read = hex_id(*id, "spanId", 8);
    if (!read) return read.error();
    parts.span_id = std::move(*read);
  }
  if (const json* name = member(record, "eventName", "event_name")) {
    if (!name->is_string()) return Fault::because("eventName is not a string");
    parts.event_name = name->get<std::string>();
  }
  return parts;
}

// Only `text` is raised to upper case, so `prefix` must already be upper case. "warning" matches
// "WARN"; "WAR" is too short to match.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// A number from 1 to 24 decides alone: 10 is Info even if the text says "ERROR". For 0 and
// anything else outside that range the start of the text is compared, so 0 with "critical" gives
// Error through "CRIT". If neither tells anything, the level is Info.
Level otlp_level(std::int64_t severity_number, std::string_view severity_text) {
  if (severity_number >= 1 && severity_number <= 8) return Level::Debug;
  if (severity_number >= 9 && severity_number <= 12) return Level::Info;
  if (severity_number >= 13 && severity_number <= 16) return Level::Warning;
  if (severity_number >= 17 && severity_number <= 24) return Level::Error;
  for (std::string_view debug : {"TRACE", "DEBUG"}) {
    if (iequals_prefix(severity_text, debug)) return Level::Debug;
  }
  if (iequals_prefix(severity_text, "WARN")) return Level::Warning;
  for (std::string_view error : {"ERR", "FATAL", "CRIT", "ALERT", "EMERG", "SEVERE", "PANIC"}) {
    if (iequals_prefix(severity_text, error)) return Level::Error;
  }
  return Level::Info;
}

Result<OtlpBatch, std::string> read_otlp_protobuf(std::string_view body, DateTime received) {
  // The protobuf runtime writes a line to standard error for every text that
  // is not UTF-8 before it refuses the message: a client could fill the
  // console with them, and the answer tells that client already.
  static const bool runtime_quiet = [] {
    // The log handler belongs to the whole process. Initializing a local static sets it once,
    // before the first parse, even when several threads arrive together.
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)runtime_quiet;
  otlp::collector::logs::v1::ExportLogsServiceRequest message;
  // ParseFromArray takes the length as an int, so a body too long for one must be refused before
  // the cast could cut its size.
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !message.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return std::string("the body is not a protobuf ExportLogsServiceRequest");
  }
  OtlpBatch batch;
  Rejections rejections;
  for (const auto& resource_logs : message.resource_logs()) {
    // A resource that cannot be read does not end the loop: its records are still visited, so that
    // each of them is counted as rejected.
    auto resource = key_values(resource_logs.resource().attributes());
    const json resource_attributes = resource ? std::move(*resource) : json::object();
    Origin origin{app_of(resource_attributes), &resource_attributes, {}};
    for (const auto& scope_logs : resource_logs.scope_logs()) {
      // A scope name that is not UTF-8 is dropped and its records are kept without one. The Origin
      // is shared by all scopes of the resource, so the name is set anew for each.
      origin.scope = utf8(scope_logs.scope().name()) ? scope_logs.scope().name() : std::string();
      for (const auto& record : scope_logs.log_records()) {
        // Moving the value out above leaves the optional engaged, so this test still tells whether
        // the attributes could be read.
        if (!resource) {
          rejections.add("a resource attribute holding a text that is not UTF-8");
          continue;
        }
        auto parts = record_parts(record);
        if (!parts) {
          rejections.add(fmt::format("a log record with {}", parts.error().text));
          continue;
        }
        batch.requests.push_back(build(origin, std::move(*parts), received));
      }
    }
  }
  rejections.into(batch);
  return batch;
}

// Parses the whole body before looking at any record. Wrong types in the outer levels return an
// error for the body and drop what was built so far; a fault inside a log record only adds to the
// rejections.
Result<OtlpBatch, std::string> read_otlp_json(std::string_view body, DateTime received) {
  JsonReader reader(body);
  reader.skip_whitespace();
  auto document = reader.read_value(0);
  if (!document) return document.error().display();
  reader.skip_whitespace();
  // read_value stops after one value, so anything but white space behind it has to be refused
  // here.
  if (!reader.at_end()) return reader.error_at_next("trailing characters").display();
  if (!document->is_object()) return std::string("the body is not an ExportLogsServiceRequest object");
  OtlpBatch batch;
  const json* resource_logs = member(*document, "resourceLogs", "resource_logs");
  // An object without resourceLogs is an empty export and succeeds with no requests.
  if (resource_logs == nullptr) return batch;
  if (!resource_logs->is_array()) return std::string("resourceLogs is not an array");
  Rejections rejections;
  for (const auto& entry : *resource_logs) {
    if (!entry.is_object()) return std::string("an entry of resourceLogs is not an object");
    json resource_attributes = json::object();
    if (const json* resource = member(entry, "resource", "resource")) {
      if (!resource->is_object()) return std::string("a resource is not an object");
      if (const json* attributes = member(*resource, "attributes", "attributes")) {
        auto read = key_values_from_json(*attributes, "resource attributes");
        // Here a faulty resource attribute fails the whole body, while the protobuf reader rejects
        // that resource's records one by one.
        if (!read) return read.error().text;
        resource_attributes = std::move(*read);
      }
    }
    Origin origin{app_of(resource_attributes), &resource_attributes, {}};
    const json* scope_logs = member(entry, "scopeLogs", "scope_logs");
    if (scope_logs == nullptr) continue;
    if (!scope_logs->is_array()) return std::string("scopeLogs is not an array");
    for (const auto& scope_entry : *scope_logs) {
      if (!scope_entry.is_object()) return std::string("an entry of scopeLogs is not an object");
      // The Origin is reused for every scope of the resource; without this, a scope that has no
      // name would inherit the one before it.
      origin.scope.clear();
      if (const json* scope = member(scope_entry, "scope", "scope")) {
        if (!scope->is_object()) return std::string("a scope is not an object");
        if (const json* name = member(*scope, "name", "name"); name != nullptr && name->is_string()) {
          origin.scope = name->get<std::string>();
        }
      }
      const json* records = member(scope_entry, "logRecords", "log_records");
      if (records == nullptr) continue;
      if (!records->is_array()) return std::string("logRecords is not an array");
      for (const auto& record : *records) {
        auto parts = record_parts_from_json(record);
        if (!parts) {
          rejections.add(fmt::format("a log record whose {}", parts.error().text));
          continue;
        }
        batch.requests.push_back(build(origin, std::move(*parts), received));
      }
    }
  }
  rejections.into(batch);
  return batch;
}

// With nothing rejected, partial_success stays unset and the message is not used. The result is
// then an empty string, which is the valid encoding of a message without fields.
std::string otlp_protobuf_response(std::size_t rejected, std::string_view message) {
  otlp::collector::logs::v1::ExportLogsServiceResponse response;
  if (rejected > 0) {
    auto* partial = response.mutable_partial_success();
    partial->set_rejected_log_records(static_cast<std::int64_t>(rejected));
    partial->set_error_message(std::string(message));
  }
  return response.SerializeAsString();
}

std::string otlp_json_response(std::size_t rejected, std::string_view message) {
  if (rejected == 0) return "{}";
  // The count is written in quotes because protobuf's JSON mapping carries 64-bit integers as
  // strings. Doubled braces are fmt's escape for single ones. Two rejections start the text with
  // {"partialSuccess":{"rejectedLogRecords":"2","errorMessage": and append_string adds the message
  // as a JSON string.
  std::string out = fmt::format(R"({{"partialSuccess":{{"rejectedLogRecords":"{}","errorMessage":)", rejected);
  json_text::append_string(out, message);
  out += "}}";
  return out;
}

std::string otlp_protobuf_status(int code, std::string_view message) {
  google::rpc::Status status;
  status.set_code(code);
  status.set_message(std::string(message));
  return status.SerializeAsString();
}

std::string otlp_json_status(int code, std::string_view message) {
  // Unlike the count of rejected records, the code is a 32-bit field and is written as a bare
  // number.
  std::string out = fmt::format(R"({{"code":{},"message":)", code);
  json_text::append_string(out, message);
  out += '}';
  return out;
}

}  // namespace varrow::ingest::formats
