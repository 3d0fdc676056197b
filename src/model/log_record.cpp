/*
 * Renders stored log records as compact JSON text in two member orders: one record with its id and
 * level first, or an array of records with keys ascending. Both writers append to a single growing
 * string and leave escaping and the `meta` value to json_text. Member names are literals in output
 * order, so a new member has to be placed by hand in each writer.
 */
#include "model/log_record.hpp"

#include <fmt/format.h>

#include "model/json_text.hpp"

namespace varrow {
namespace {

// create_t is a plain DateTime that converts to a filled optional here, so only log_t can come out
// as null.
void append_time(std::string& out, const std::optional<DateTime>& t) {
  if (!t) {
    out.append("null");
    return;
  }
  out.push_back('"');
  t->append_rfc3339(out);
  out.push_back('"');
}

// The generic form, written straight from the record: members in ascending key order.
void write_generic(std::string& out, const LogRecord& r) {
  out.append("{\"app\":");
  json_text::append_string(out, r.app);
  out.append(",\"create_t\":");
  append_time(out, r.create_t);
  fmt::format_to(std::back_inserter(out), ",\"id\":{},\"log_t\":", r.id);
  append_time(out, r.log_t);
  // A scoped enum has no fmt formatter of its own; the cast makes Warning appear as 2.
  fmt::format_to(std::back_inserter(out), ",\"lvl\":{},\"meta\":", static_cast<int>(r.lvl));
  json_text::append_value(out, r.meta);
  out.append(",\"msg\":");
  json_text::append_string(out, r.msg);
  out.push_back('}');
}

}  // namespace

void LogRecord::write_json(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"lvl\":{},\"log_t\":", id, static_cast<int>(lvl));
  append_time(out, log_t);
  out.append(",\"create_t\":");
  append_time(out, create_t);
  out.append(",\"app\":");
  json_text::append_string(out, app);
  out.append(",\"meta\":");
  json_text::append_value(out, meta);
  out.append(",\"msg\":");
  json_text::append_string(out, msg);
  out.push_back('}');
}

std::string records_to_json(const std::vector<LogRecord>& records) {
  std::string out;
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_generic(out, records[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace varrow
