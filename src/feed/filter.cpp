/*
 * Decides which live records a client's filter keeps, and reduces the filter to a text key that
 * equal filters share. make() compiles the pattern and builds the key from sorted copies of the
 * conditions; matches() then tests records against the conditions as given. Metadata is compared
 * as text, so meta_member_text() and its recursive helper have to render values as the store does,
 * or live and replayed records would differ under one filter.
 */
#include "feed/filter.hpp"

#include <algorithm>
#include <compare>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "model/json_text.hpp"

namespace varrow::feed {
namespace {

// jsonb's text of a container: members ordered by key length, then bytes,
// with ", " and ": " between tokens, as the store's text extraction gives it.
void append_jsonb_text(std::string& out, const nlohmann::json& value) {
  if (value.is_object()) {
    std::vector<const std::string*> keys;
    for (const auto& item : value.items()) keys.push_back(&item.key());
    // Length decides before bytes: {"aa": 1, "b": 2} is written as {"b": 2, "aa": 1}.
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
      return a->size() != b->size() ? a->size() < b->size() : *a < *b;
    });
    out += '{';
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) out += ", ";
      json_text::append_string(out, *keys[i]);
      out += ": ";
      append_jsonb_text(out, value.at(*keys[i]));
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ", ";
      append_jsonb_text(out, value[i]);
    }
    out += ']';
  } else {
    json_text::append_value(out, value);
  }
}

// Both bounds are exclusive: with a min_time of 12:00:00, a record at exactly 12:00:00 fails and
// one a nanosecond later passes.
bool within_time_bounds(const filter::LogFilter& filter, const LogRecord& record) {
  const DateTime& effective = record.log_t ? *record.log_t : record.create_t;
  if (filter.min_time && std::is_lteq(effective.instant_cmp(*filter.min_time))) return false;
  if (filter.max_time && std::is_gteq(effective.instant_cmp(*filter.max_time))) return false;
  return true;
}

nlohmann::json time_key(const std::optional<DateTime>& time) {
  if (!time) return nullptr;
  return nlohmann::json::array({time->unix_seconds(), time->nanos()});
}

}  // namespace

std::optional<std::string> meta_member_text(const nlohmann::json& meta, const std::string& key) {
  if (!meta.is_object()) return std::nullopt;
  const auto it = meta.find(key);
  if (it == meta.end() || it->is_null()) return std::nullopt;
  // A string comes back without quotes, so a filter value of 5 matches both the string "5" and the
  // number 5.
  if (it->is_string()) return it->get<std::string>();
  std::string text;
  append_jsonb_text(text, *it);
  return text;
}

Result<FeedFilterHandle, std::string> FeedFilter::make(filter::LogFilter wanted) {
  using Fail = Result<FeedFilterHandle, std::string>;
  std::shared_ptr<FeedFilter> filter(new FeedFilter);
  filter->filter_ = std::move(wanted);

  const auto& regex = filter->filter_.search_regex;
  if (regex) {
    RE2::Options options;
    options.set_log_errors(false);
    // PostgreSQL's "." matches a line break too; so must the live records'.
    options.set_dot_nl(true);
    auto compiled = std::make_unique<RE2>(*regex, options);
    if (!compiled->ok()) {
      return Fail(boost::system::in_place_error, fmt::format("`search_regex` is refused: {}", compiled->error()));
    }
    filter->regex_ = std::move(compiled);
  }

  // Applications and metadata pairs are sets of conditions: their order and
  // repetitions keep the same records.
  nlohmann::json apps = nullptr;
  // An empty list sets no condition, as in matches(), so it gets the same null in the key as an
  // absent one.
  if (filter->filter_.apps && !filter->filter_.apps->empty()) {
    auto names = *filter->filter_.apps;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    apps = names;
  }
  auto pairs = filter->filter_.meta;
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  nlohmann::json meta = nlohmann::json::array();
  for (const auto& [key, value] : pairs) meta.push_back({key, value});
  // The JSON quoting keeps one application named "a,b" apart from two named "a" and "b". A new
  // condition has to be added here and to keeps_everything, or clients with different filters
  // would share a group.
  nlohmann::json key = {apps,
                        regex ? nlohmann::json(*regex) : nlohmann::json(nullptr),
                        meta,
                        static_cast<int>(filter->filter_.min_level),
                        time_key(filter->filter_.min_time),
                        time_key(filter->filter_.max_time)};
  const bool keeps_everything = apps.is_null() && !regex && pairs.empty() &&
                                filter->filter_.min_level == Level::Debug && !filter->filter_.min_time &&
                                !filter->filter_.max_time;
  if (keeps_everything) return FeedFilterHandle();
  filter->key_ = key.dump();
  return FeedFilterHandle(std::move(filter));
}

// Defined here because the header only declares RE2, and destroying the unique_ptr needs the
// complete type.
FeedFilter::~FeedFilter() = default;

// Every condition must hold, so two metadata pairs with one key and different values match
// nothing. The pattern comes last and is searched only in records that passed the other tests.
bool FeedFilter::matches(const LogRecord& record) const {
  if (record.lvl < filter_.min_level) return false;
  const auto& apps = filter_.apps;
  if (apps && !apps->empty() && std::find(apps->begin(), apps->end(), record.app) == apps->end()) return false;
  if (!within_time_bounds(filter_, record)) return false;
  for (const auto& [key, value] : filter_.meta) {
    auto text = meta_member_text(record.meta, key);
    if (!text || *text != value) return false;
  }
  return !regex_ || RE2::PartialMatch(record.msg, *regex_);
}

}  // namespace varrow::feed
