// The query string of the log listing and of a live feed connection:
// decoding and the conversion into the store's filter.
//
// Properties:
// - a decoded query never holds what the rules forbid: texts are UTF-8, a
//   present list has an element, a present search text is not empty, times
//   are held in UTC;
// - a decoded query written back as a query string decodes to the same query;
// - a pair of a name that is no member changes nothing;
// - a feed's query string decodes the listing's names as the listing does,
//   holds a level from 0 to 3, and written back decodes to the same;
// - the filter carries the query's members on, and splits each meta entry at
//   a colon into a colon-free key and the rest; it fails only on an entry
//   without a colon or with more than one;
// - a feed's filter is refused only for a listing's page, a meta entry the
//   store's filter refuses, or a pattern the expression engine refuses; it
//   keeps everything exactly when it sets no condition, and its key does not
//   depend on the order or repetition of applications and meta entries.

#include <algorithm>
#include <string>

#include "feed/filter.hpp"
#include "filter/query_string.hpp"
#include "model/text.hpp"
#include "property.hpp"

namespace {

using varrow::DateTime;
using varrow::filter::FeedQuery;
using varrow::filter::Query;
using varrow::fuzz::broken;

void append_encoded(std::string& out, std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", u);
    }
  }
}

// The instant in UTC, or, where its UTC year has no four digits (an instant
// written close to year 0 or 9999 with an offset), with the offset that brings
// the year back.
std::string time_text(const DateTime& t) {
  std::string text = t.to_rfc3339();
  constexpr std::int32_t kWidest = 23 * 3600 + 59 * 60;
  if (text[0] == '-') return DateTime::from_parts(t.unix_seconds(), t.nanos(), kWidest).to_rfc3339();
  if (text[0] == '+') return DateTime::from_parts(t.unix_seconds(), t.nanos(), -kWidest).to_rfc3339();
  return text;
}

std::string written(const Query& q) {
  std::string out;
  auto single = [&](const char* name, std::string_view value) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    append_encoded(out, value);
  };
  auto list = [&](const char* name, const std::vector<std::string>& values) {
    for (const auto& value : values) single(name, value);
  };
  if (q.last_loaded_record) single("last_loaded_record", std::to_string(*q.last_loaded_record));
  if (q.min_time) single("min_time", time_text(*q.min_time));
  if (q.max_time) single("max_time", time_text(*q.max_time));
  if (q.apps) list("apps[]", *q.apps);
  if (q.search_regex) single("search_regex", *q.search_regex);
  if (q.meta) list("meta[]", *q.meta);
  return out;
}

void check_held_values(const Query& q) {
  auto utf8 = [](std::string_view s) { return varrow::text::is_utf8(s); };
  for (const auto* list : {&q.apps, &q.meta}) {
    if (!*list) continue;
    if ((*list)->empty()) broken("a present list without an element");
    if (!std::ranges::all_of(**list, utf8)) broken("a list element that is not UTF-8");
  }
  if (q.search_regex && (q.search_regex->empty() || !utf8(*q.search_regex))) {
    broken("search text \"{}\" held", *q.search_regex);
  }
  for (const auto* time : {&q.min_time, &q.max_time}) {
    if (*time && ((*time)->offset_seconds() != 0 || (*time)->nanos() >= 1'000'000'000)) {
      broken("time {} held", (*time)->to_rfc3339());
    }
  }
}

void check_filter(const Query& q) {
  auto filter = varrow::filter::to_filter(q);
  const std::vector<std::string> no_entries;
  const auto& entries = q.meta ? *q.meta : no_entries;
  if (!filter) {
    if (filter.error() != varrow::filter::key_val_format_error) broken("filter failure text {}", filter.error());
    bool some_bad = std::ranges::any_of(entries, [](const std::string& e) { return std::ranges::count(e, ':') != 1; });
    if (!some_bad) broken("filter failed although every meta entry holds one colon");
    return;
  }
  if (filter->last_loaded_record != q.last_loaded_record || filter->min_time != q.min_time ||
      filter->max_time != q.max_time || filter->apps != q.apps || filter->search_regex != q.search_regex) {
    broken("the filter does not carry the query's members on");
  }
  if (filter->meta.size() != entries.size()) {
    broken("{} meta entries gave {} pairs", entries.size(), filter->meta.size());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, value] = filter->meta[i];
    if (key.find(':') != std::string::npos || key + ':' + value != entries[i]) {
      broken("meta entry \"{}\" split into \"{}\" and \"{}\"", entries[i], key, value);
    }
  }
}

bool sets_a_condition(const FeedQuery& feed) {
  const Query& q = feed.filters;
  return (q.apps && !q.apps->empty()) || q.search_regex || (q.meta && !q.meta->empty()) || q.min_time || q.max_time ||
         (feed.min_level && *feed.min_level != varrow::Level::Debug);
}

// The feed's matcher for a decoded feed query, as a connection makes it.
varrow::Result<varrow::feed::FeedFilterHandle, std::string> make_matcher(const FeedQuery& feed) {
  auto wanted = varrow::filter::to_filter(feed);
  if (!wanted) {
    return varrow::Result<varrow::feed::FeedFilterHandle, std::string>(boost::system::in_place_error,
                                                                       std::move(wanted.error()));
  }
  return varrow::feed::FeedFilter::make(std::move(*wanted));
}

void check_feed_filter(const FeedQuery& feed) {
  auto filter = make_matcher(feed);
  if (!filter) {
    const std::string& why = filter.error();
    const bool named = feed.filters.last_loaded_record || why == varrow::filter::key_val_format_error ||
                       (feed.filters.search_regex && why.starts_with("`search_regex` is refused: "));
    if (!named) broken("feed filter refused for \"{}\"", why);
    if (!why.starts_with("`search_regex`") && varrow::filter::to_filter(feed.filters) &&
        !feed.filters.last_loaded_record) {
      broken("feed filter refused with \"{}\" although the store's filter takes it", why);
    }
    return;
  }
  if (static_cast<bool>(*filter) != sets_a_condition(feed)) {
    broken("a feed that {} a condition got {} filter", sets_a_condition(feed) ? "sets" : "sets no",
           *filter ? "a" : "no");
  }
  if (!*filter) return;

  // The same conditions listed backwards and twice over keep the same records.
  FeedQuery shuffled = feed;
  for (auto* list : {&shuffled.filters.apps, &shuffled.filters.meta}) {
    if (!*list) continue;
    std::vector<std::string> twice((*list)->rbegin(), (*list)->rend());
    twice.insert(twice.end(), (*list)->begin(), (*list)->end());
    **list = std::move(twice);
  }
  auto other = make_matcher(shuffled);
  if (!other || !*other) broken("the same conditions reordered are refused");
  if ((*other)->key() != (*filter)->key())
    broken("keys {} and {} for the same conditions", (*filter)->key(), (*other)->key());

  // A record below the filter's level never passes, whatever else it holds.
  varrow::LogRecord record;
  record.lvl = varrow::Level::Debug;
  record.app = feed.filters.apps ? feed.filters.apps->front() : "app";
  record.msg = feed.filters.search_regex.value_or("");
  record.create_t = DateTime::from_parts(0, 0, 0);
  record.meta = nlohmann::json::object();
  const bool passes = (*filter)->matches(record);
  if (passes && (*filter)->filter().min_level > varrow::Level::Debug) broken("a record below the level passed");
}

void check_feed(std::string_view input, const varrow::Result<Query, std::string>& listing) {
  auto feed = FeedQuery::decode(input);
  if (!feed) {
    if (feed.error().empty()) broken("feed failure without a description");
    return;
  }
  if (!listing || !(*listing == feed->filters)) broken("the feed reads the listing's names differently");
  if (feed->min_level && static_cast<int>(*feed->min_level) > 3) {
    broken("level {} held", static_cast<int>(*feed->min_level));
  }
  check_feed_filter(*feed);
  std::string text = written(feed->filters);
  if (feed->min_level) fmt::format_to(std::back_inserter(text), "&min_level={}", static_cast<int>(*feed->min_level));
  if (feed->after_id) fmt::format_to(std::back_inserter(text), "&after_id={}", *feed->after_id);
  auto again = FeedQuery::decode(text);
  if (!again) broken("feed written back as {} it fails: {}", text, again.error());
  if (!(*again == *feed)) broken("feed written back as {} it decodes differently", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = varrow::fuzz::bytes(data, size);

  auto query = Query::decode(input);
  check_feed(input, query);
  constexpr std::string_view kOther = "varrow_fuzz_other";
  if (input.find(kOther) == std::string_view::npos) {
    auto with_other = Query::decode(fmt::format("{}&{}[x]=%FF", input, kOther));
    if (with_other.has_value() != query.has_value() || (query && !(*query == *with_other))) {
      broken("a pair of a name that is no member changed the outcome");
    }
  }
  if (!query) {
    if (query.error().empty()) broken("failure without a description");
    return 0;
  }

  check_held_values(*query);
  const std::string text = written(*query);
  auto again = Query::decode(text);
  if (!again) broken("written back as {} it fails: {}", text, again.error());
  if (!(*again == *query)) broken("written back as {} it decodes to {}", text, written(*again));
  check_filter(*query);
  return 0;
}
