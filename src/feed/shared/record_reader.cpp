/*
 * Turns the JSON text of one record into a LogRecord, or into a message naming the first check
 * that failed. A scan of the raw text bounds the nesting before the parser runs; then the fields
 * are checked one by one. Parsing is told not to throw, and each value's type is tested before it
 * is read, so bad input ends as an error result.
 */
#include "feed/shared/record_reader.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varrow::feed::shared {
namespace {

using Json = nlohmann::json;

Result<LogRecord, std::string> unreadable(std::string text) {
  return Result<LogRecord, std::string>(boost::system::in_place_error, std::move(text));
}

// Records are written recursively; deeper input is refused before it is
// parsed. What the store keeps is far shallower (a log request's limit).
constexpr std::size_t kMaxDepth = 160;

// Counts open brackets outside strings only, so a "[" within a message text is free. 160 levels
// pass, the 161st is refused; unmatched brackets are left to the parser.
bool nested_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Gives nullptr for an absent key but a pointer to a JSON null for a null value, a difference
// `log_t` and `meta` depend on.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<LogRecord, std::string> read_direct_record(std::string_view text) {
  if (nested_too_deep(text)) return unreadable("nested too deeply");
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return unreadable("not JSON");
  if (!json.is_object()) return unreadable("not a JSON object");

  LogRecord record;
  const Json* id = member(json, "id");
  // An unsigned number beyond int64, such as 9223372036854775808, turns negative in `get` and is
  // refused too; 5.0 fails the integer test.
  if (id == nullptr || !id->is_number_integer() || id->get<std::int64_t>() <= 0) {
    return unreadable("`id` is not a positive integer");
  }
  record.id = id->get<std::int64_t>();

  const Json* lvl = member(json, "lvl");
  if (lvl == nullptr || !lvl->is_number_integer() || lvl->get<std::int64_t>() < 0 || lvl->get<std::int64_t>() > 3) {
    return unreadable("`lvl` is not a level from 0 to 3");
  }
  record.lvl = static_cast<Level>(lvl->get<std::int64_t>());

  const Json* log_t = member(json, "log_t");
  if (log_t == nullptr) return unreadable("`log_t` is missing");
  if (!log_t->is_null()) {
    if (!log_t->is_string()) return unreadable("`log_t` is not a date-time or null");
    auto parsed = DateTime::parse(log_t->get_ref<const std::string&>());
    if (!parsed) return unreadable(fmt::format("`log_t`: {}", parsed.error()));
    record.log_t = *parsed;
  }

  const Json* create_t = member(json, "create_t");
  if (create_t == nullptr || !create_t->is_string()) return unreadable("`create_t` is not a date-time");
  auto created = DateTime::parse(create_t->get_ref<const std::string&>());
  if (!created) return unreadable(fmt::format("`create_t`: {}", created.error()));
  record.create_t = *created;

  const Json* app = member(json, "app");
  const Json* msg = member(json, "msg");
  if (app == nullptr || !app->is_string()) return unreadable("`app` is not a string");
  if (msg == nullptr || !msg->is_string()) return unreadable("`msg` is not a string");
  const Json* meta = member(json, "meta");
  if (meta == nullptr) return unreadable("`meta` is missing");
  // Taken through `json` because `member` gives const pointers, which cannot be moved from. The
  // checks above ensure that `[]` finds each key and adds none.
  record.app = std::move(json["app"].get_ref<std::string&>());
  record.msg = std::move(json["msg"].get_ref<std::string&>());
  record.meta = std::move(json["meta"]);
  return record;
}

}  // namespace varrow::feed::shared
