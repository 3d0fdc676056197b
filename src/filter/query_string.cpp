/*
 * Turns a raw query string into a LogFilter in stages. decode_query cuts the string into pairs,
 * parse_key reads each key's bracket suffix, and add_pair gathers the pairs in one Slot per name;
 * only after the last pair does read_member convert the slots into typed members of a FeedQuery.
 * to_filter then splits the meta entries and builds the filter. The listing and the feed share
 * this path and differ in the Dialect passed down it. The first failure ends the work, and its
 * text is handed up as the error.
 */
#include "filter/query_string.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "model/text.hpp"

namespace varrow::filter {
namespace {

// A failure description that converts into any Result with a text error; a
// bare text would be ambiguous where the value is a text too.
struct Fail {
  std::string text;
  // Converts from an rvalue only, so the text is moved into the error side, whatever T is.
  template <class T>
  operator Result<T, std::string>() && {
    return Result<T, std::string>(boost::system::in_place_error, std::move(text));
  }
};

// Gives -1 for a character that is no hex digit, which percent_decode must tell apart from the
// digit 0.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space, "%" with two hex digits that byte; any other "%" stays.
Result<std::string, std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    // An escape needs two bytes after the "%": in "5%4" i is 1 and 1 + 2 is not below 3, so the
    // "%" stays. "%2B" gives 2 * 16 + 11 = 43, a "+" that does not become a space, since i has
    // moved past it.
    if (c == '%' && i + 2 < in.size()) {
      const int high = hex_digit(in[i + 1]);
      const int low = hex_digit(in[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  // Checked on the whole result, since one character may span several escapes: "%C3%A9" is valid
  // only with both bytes in place.
  if (!text::is_utf8(out)) return Fail{"query string is not valid UTF-8 once decoded"};
  return Result<std::string, std::string>(boost::system::in_place_value, std::move(out));
}

// How a key was written: `name`, `name[]`, `name[3]`, or any other run of whole groups, such as
// `name[x]` or `name[1][2]`.
enum class Shape { Single, Append, Indexed, Nested };

struct Key {
  std::string name;
  Shape shape = Shape::Single;
  // Meaningful only with Shape::Indexed.
  std::size_t index = 0;
};

// Splits a raw key into its name and the literal bracket groups after it. A
// key whose brackets do not form whole groups is a plain name, so it matches
// no member and is ignored.
Result<Key, std::string> parse_key(std::string_view raw) {
  // Sought before decoding, so only literal brackets count: `apps%5B%5D` becomes the plain name
  // "apps[]", which is no member.
  const auto open = raw.find('[');
  std::vector<std::string_view> groups;
  bool well_formed = open != std::string_view::npos;
  // Takes one group per turn. `apps[1][2]` gives "1" and "2"; in `apps[]x` the leftover "x" opens
  // no group, so the whole key is taken as a name.
  for (auto rest = well_formed ? raw.substr(open) : std::string_view{}; well_formed && !rest.empty();) {
    const auto close = rest.find(']');
    if (rest.front() != '[' || close == std::string_view::npos) {
      well_formed = false;
      break;
    }
    auto content = rest.substr(1, close - 1);
    if (content.find('[') != std::string_view::npos) well_formed = false;
    groups.push_back(content);
    rest.remove_prefix(close + 1);
  }

  Key key;
  auto name = percent_decode(well_formed ? raw.substr(0, open) : raw);
  if (!name) return Fail{std::move(name.error())};
  key.name = std::move(*name);
  if (!well_formed) return key;

  // The later groups are not decoded, since having more than one makes the key Nested whatever
  // they hold.
  auto first = percent_decode(groups.front());
  if (!first) return Fail{std::move(first.error())};
  const std::string_view inner = *first;
  if (groups.size() == 1 && inner.empty()) {
    key.shape = Shape::Append;
  } else if (groups.size() == 1 && std::ranges::all_of(inner, [](char c) { return c >= '0' && c <= '9'; })) {
    // Only digits get here, so the one failure left is a number too large for the index. Leading
    // zeros do not count: `apps[07]` and `apps[7]` are the same position.
    auto [end, ec] = std::from_chars(inner.data(), inner.data() + inner.size(), key.index);
    if (ec != std::errc{}) return Fail{fmt::format("list position {} of `{}` is too large", inner, key.name)};
    key.shape = Shape::Indexed;
  } else {
    key.shape = Shape::Nested;
  }
  return key;
}

// None marks a name the dialect does not know; its pairs still go through the conflict checks.
enum class Member { LastLoadedRecord, MinTime, MaxTime, Apps, SearchRegex, Meta, MinLevel, AfterId, None };

// The live feed knows two names more than the listing; to the listing they
// are names like any other, ignored unless they conflict.
enum class Dialect { Listing, Feed };

Member member_of(std::string_view name, Dialect dialect) {
  if (dialect == Dialect::Feed) {
    if (name == "min_level") return Member::MinLevel;
    if (name == "after_id") return Member::AfterId;
  }
  if (name == "last_loaded_record") return Member::LastLoadedRecord;
  if (name == "min_time") return Member::MinTime;
  if (name == "max_time") return Member::MaxTime;
  if (name == "apps") return Member::Apps;
  if (name == "search_regex") return Member::SearchRegex;
  if (name == "meta") return Member::Meta;
  return Member::None;
}

// Every pair given for one name. Values are kept for members only: the value
// of any other name is never read.
struct Slot {
  Member member = Member::None;
  Shape shape = Shape::Single;
  std::string single;
  std::vector<std::string> appended;
  // Sorted by position, so read_member gets the values in ascending order however they were sent.
  std::map<std::size_t, std::string> indexed;
};

// Files one pair under its name. The first pair fixes the slot's shape and later ones must repeat
// it: `apps[]=a&apps[]=b` gathers two values, `apps[]=a&apps[0]=b` fails. A single value cannot be
// repeated at all, so `x=1&x=2` fails even though `x` is no member.
Result<void, std::string> add_pair(std::map<std::string, Slot, std::less<>>& slots, Key key, std::string_view raw_value,
                                   Dialect dialect) {
  const Member member = member_of(key.name, dialect);
  if (member != Member::None && key.shape == Shape::Nested) {
    return Fail{fmt::format("`{}` cannot hold a nested mapping", key.name)};
  }
  // Stays empty for an unknown name, whose value may therefore hold bytes that would not decode.
  std::string value;
  if (member != Member::None) {
    auto decoded = percent_decode(raw_value);
    if (!decoded) return Fail{std::move(decoded.error())};
    value = std::move(*decoded);
  }

  auto [it, inserted] = slots.try_emplace(key.name);
  Slot& slot = it->second;
  if (inserted) {
    slot.member = member;
    slot.shape = key.shape;
  } else if (slot.shape != key.shape || key.shape == Shape::Single) {
    return Fail{fmt::format("`{}` is given more than once in conflicting forms", key.name)};
  }
  switch (key.shape) {
    case Shape::Single: slot.single = std::move(value); break;
    case Shape::Append: slot.appended.push_back(std::move(value)); break;
    case Shape::Indexed:
      if (!slot.indexed.try_emplace(key.index, std::move(value)).second) {
        return Fail{fmt::format("position {} of `{}` is given twice", key.index, key.name)};
      }
      break;
    case Shape::Nested: break;  // names other than members only: ignored
  }
  return {};
}

// Takes the whole text or nothing: "+5" gives 5, while "12x", an empty text and a number beyond 64
// bits give nullopt.
std::optional<std::int64_t> read_i64(std::string_view text) {
  // from_chars takes a minus sign only; a plus sign is read here.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without the check for a minus sign, "+-5" would lose its plus sign and be read as -5.
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Converts one slot into its member of `feed`, moving texts out of the slot, so it can run only
// once per slot. The list members are settled first; past them a list shape is an error.
Result<void, std::string> read_member(const std::string& name, Slot& slot, FeedQuery& feed) {
  Query& query = feed.filters;
  const bool is_list = slot.shape == Shape::Append || slot.shape == Shape::Indexed;
  // An empty single value says nothing, whatever the member's type.
  if (!is_list && slot.single.empty()) return {};

  switch (slot.member) {
    case Member::Apps:
    case Member::Meta: {
      // `apps=` has already passed as absent, so this refuses only a non-empty single value such
      // as `apps=web`. `apps[]=` is accepted and gives a list of one empty text.
      if (!is_list) return Fail{fmt::format("`{}` must be given as a list, as {}[]=...", name, name)};
      std::vector<std::string> values;
      if (slot.shape == Shape::Append) {
        values = std::move(slot.appended);
      } else {
        values.reserve(slot.indexed.size());
        // Positions give the order only and gaps close up: `apps[5]=b&apps[2]=a` yields a, b.
        for (auto& [position, value] : slot.indexed) values.push_back(std::move(value));
      }
      (slot.member == Member::Apps ? query.apps : query.meta) = std::move(values);
      return {};
    }
    case Member::None: return {};
    default: break;
  }
  if (is_list) return Fail{fmt::format("`{}` must be a single value", name)};

  switch (slot.member) {
    case Member::LastLoadedRecord: {
      auto id = read_i64(slot.single);
      if (!id) return Fail{fmt::format("`{}` is not a signed 64-bit integer: {}", name, slot.single)};
      query.last_loaded_record = *id;
      return {};
    }
    case Member::MinTime:
    case Member::MaxTime: {
      auto time = DateTime::parse(slot.single);
      if (!time) return Fail{fmt::format("`{}` is not a date-time: {}", name, time.error())};
      (slot.member == Member::MinTime ? query.min_time : query.max_time) = time->to_utc();
      return {};
    }
    case Member::SearchRegex: query.search_regex = std::move(slot.single); return {};
    case Member::MinLevel: {
      auto level = read_i64(slot.single);
      // The range is checked before the cast, which would itself let an undefined level through.
      if (!level || *level < 0 || *level > 3)
        return Fail{fmt::format("`{}` is not a level from 0 to 3: {}", name, slot.single)};
      feed.min_level = static_cast<Level>(*level);
      return {};
    }
    case Member::AfterId: {
      auto id = read_i64(slot.single);
      if (!id) return Fail{fmt::format("`{}` is not a signed 64-bit integer: {}", name, slot.single)};
      feed.after_id = *id;
      return {};
    }
    default: return {};
  }
}

// Splits at "&" and at the first "=" before anything is decoded, so "%26" stays part of a value
// and `search_regex=a=b` gives "a=b".
Result<FeedQuery, std::string> decode_query(std::string_view query_string, Dialect dialect) {
  std::map<std::string, Slot, std::less<>> slots;
  while (!query_string.empty()) {
    const auto amp = query_string.find('&');
    const std::string_view pair = query_string.substr(0, amp);
    query_string = amp == std::string_view::npos ? std::string_view{} : query_string.substr(amp + 1);
    // Left by a doubled, leading or trailing "&".
    if (pair.empty()) continue;

    const auto eq = pair.find('=');
    auto key = parse_key(pair.substr(0, eq));
    if (!key) return Fail{std::move(key.error())};
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (auto added = add_pair(slots, std::move(*key), value, dialect); !added) {
      return Fail{std::move(added.error())};
    }
  }

  FeedQuery feed;
  // Runs in the order of the names, not of the pairs sent, so of several unreadable members the
  // alphabetically first is reported.
  for (auto& [name, slot] : slots) {
    if (auto read = read_member(name, slot, feed); !read) return Fail{std::move(read.error())};
  }
  return feed;
}

}  // namespace

Result<Query, std::string> Query::decode(std::string_view query_string) {
  auto decoded = decode_query(query_string, Dialect::Listing);
  if (!decoded) return Fail{std::move(decoded.error())};
  // Nothing is lost with the rest of the FeedQuery: the Listing dialect never sets min_level or
  // after_id.
  return std::move(decoded->filters);
}

Result<FeedQuery, std::string> FeedQuery::decode(std::string_view query_string) {
  return decode_query(query_string, Dialect::Feed);
}

Result<std::pair<std::string, std::string>, std::string> parse_key_val(std::string_view entry) {
  // Only the first ":" separates, so values such as URLs and times can be matched.
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos) return Fail{std::string(key_val_format_error)};
  // "at:10:30" gives "at" and "10:30".
  return std::pair{std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
}

Result<LogFilter, std::string> to_filter(Query query) {
  // min_level keeps its default of Debug here; the feed's overload sets it afterwards.
  LogFilter filter;
  filter.last_loaded_record = query.last_loaded_record;
  filter.min_time = query.min_time;
  filter.max_time = query.max_time;
  filter.apps = std::move(query.apps);
  filter.search_regex = std::move(query.search_regex);
  if (query.meta) {
    filter.meta.reserve(query.meta->size());
    for (const auto& entry : *query.meta) {
      auto pair = parse_key_val(entry);
      if (!pair) return Fail{std::move(pair.error())};
      filter.meta.push_back(std::move(*pair));
    }
  }
  return filter;
}

// LogFilter has no place for after_id, so a caller that needs it must read it before handing the
// query over.
Result<LogFilter, std::string> to_filter(FeedQuery query) {
  if (query.filters.last_loaded_record) {
    return Fail{"`last_loaded_record` pages the listing; a feed resumes with `after_id`"};
  }
  auto filter = to_filter(std::move(query.filters));
  if (!filter) return filter;
  filter->min_level = query.min_level.value_or(Level::Debug);
  return filter;
}

Result<LogFilter, std::string> decode_listing(std::string_view query_string) {
  auto query = Query::decode(query_string);
  if (!query) return Fail{std::move(query.error())};
  return to_filter(std::move(*query));
}

}  // namespace varrow::filter
