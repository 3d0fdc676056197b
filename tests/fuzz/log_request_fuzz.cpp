// The log request reader, as the HTTP adapter (from_json) and the NATS
// adapter (parse) call it.
//
// Properties:
// - a failure has a description and a line and column inside the input;
// - parse("j", ...) accepts exactly what from_json accepts, and its failure
//   text is built from the same failure; any other format is refused;
// - an accepted request is valid JSON to an independent reader (nlohmann's),
//   which sees the same field values;
// - an accepted request written back as JSON, in the object form and in the
//   array form, reads again to the same request, and writing that again gives
//   the same text.

#include <string>

#include <nlohmann/json.hpp>

#include "model/json_text.hpp"
#include "model/log_request.hpp"
#include "model/text.hpp"
#include "property.hpp"

namespace {

using nlohmann::json;
using varrow::LogRequest;
using varrow::fuzz::broken;

std::string show(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void append_fields(std::string& out, const LogRequest& r, bool named) {
  auto name = [&](const char* key) {
    if (named) fmt::format_to(std::back_inserter(out), "\"{}\":", key);
  };
  name("lvl");
  fmt::format_to(std::back_inserter(out), "{},", static_cast<int>(r.lvl));
  name("log_t");
  out += '"' + r.log_t.to_rfc3339() + "\",";
  name("app");
  varrow::json_text::append_string(out, r.app);
  out += ',';
  name("meta");
  varrow::json_text::append_value(out, r.meta);
  out += ',';
  name("msg");
  varrow::json_text::append_string(out, r.msg);
}

std::string written(const LogRequest& r, bool object_form) {
  std::string out(1, object_form ? '{' : '[');
  append_fields(out, r, object_form);
  out += object_form ? '}' : ']';
  return out;
}

bool same(const LogRequest& a, const LogRequest& b) {
  return a.lvl == b.lvl && a.log_t == b.log_t && a.app == b.app && a.msg == b.msg && a.meta == b.meta;
}

// What an independent JSON reader finds in the accepted body.
void check_against_nlohmann(std::string_view input, const LogRequest& r) {
  json doc;
  try {
    doc = json::parse(input);
  } catch (const json::exception& e) {
    broken("accepted a body that is not JSON to nlohmann: {}", e.what());
  }
  json lvl, log_t, app, meta, msg;
  if (doc.is_object()) {
    lvl = doc.value("lvl", json(std::uint64_t{0}));
    log_t = doc.at("log_t");
    app = doc.at("app");
    meta = doc.value("meta", json::object());
    msg = doc.at("msg");
  } else if (doc.is_array() && doc.size() == 5) {
    lvl = doc[0];
    log_t = doc[1];
    app = doc[2];
    meta = doc[3];
    msg = doc[4];
  } else {
    broken("accepted a {} that is neither an object nor a five-element array", doc.type_name());
  }
  if (!lvl.is_number_unsigned() || lvl.get<std::uint64_t>() != static_cast<std::uint64_t>(r.lvl)) {
    broken("level {} read as {}", show(lvl), static_cast<int>(r.lvl));
  }
  if (!log_t.is_string()) broken("log_t {} accepted", show(log_t));
  auto time = varrow::DateTime::parse(log_t.get<std::string>());
  if (!time || !(*time == r.log_t)) broken("log_t {} read as {}", show(log_t), r.log_t.to_rfc3339());
  if (app != json(r.app)) broken("app {} read differently", show(app));
  if (msg != json(r.msg)) broken("msg {} read differently", show(msg));
  if (meta != r.meta) broken("meta {} read as {}", show(meta), show(r.meta));
}

void check_round_trip(const LogRequest& r) {
  for (bool object_form : {true, false}) {
    const std::string text = written(r, object_form);
    auto again = LogRequest::from_json(text);
    if (!again) broken("written back as {} it fails: {}", text, again.error().display());
    if (!same(r, *again)) broken("written back as {} it reads as {}", text, again->debug());
    if (written(*again, object_form) != text) broken("writing {} again gives {}", text, written(*again, object_form));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = varrow::fuzz::bytes(data, size);

  auto request = LogRequest::from_json(input);
  auto parsed = LogRequest::parse("j", input);
  if (parsed.has_value() != request.has_value()) broken("parse and from_json disagree");
  if (auto other = LogRequest::parse("J", input); other || other.error().message != "Unknown format") {
    broken("format J was not refused");
  }

  if (!request) {
    const auto& e = request.error();
    if (e.description.empty()) broken("failure without a description");
    if (!varrow::fuzz::inside(input, e.line, e.column)) {
      broken("failure \"{}\" at line {} column {}, outside the input", e.description, e.line, e.column);
    }
    const std::string shown = varrow::text::is_utf8(input) ? std::string(input) : "_cannot read message_";
    if (parsed.error().message != "Parsing message (" + shown + ") error: " + e.debug()) {
      broken("parse failure text {}", parsed.error().message);
    }
    return 0;
  }

  if (!same(*request, *parsed)) broken("parse gives {}, from_json {}", parsed->debug(), request->debug());
  if (!varrow::text::is_utf8(request->app) || !varrow::text::is_utf8(request->msg)) {
    broken("accepted text that is not UTF-8");
  }
  check_against_nlohmann(input, *request);
  check_round_trip(*request);
  (void)request->debug_pretty();
  return 0;
}
