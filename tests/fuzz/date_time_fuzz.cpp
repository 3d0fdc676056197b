// The date-time reader, as log_t and the listing's time bounds use it.
//
// Properties, against a strict reading written here and std::chrono's
// calendar as independent references:
// - an accepted text is, without its white space, a strict RFC 3339 date-time
//   of a real date and time, and the reader's instant and offset are the ones
//   that text names;
// - a strict RFC 3339 text of a real date and time is accepted;
// - an accepted date-time written back reads again to the same instant and
//   offset;
// - a refusal has a description.

#include <chrono>
#include <optional>
#include <string>

#include "model/date_time.hpp"
#include "property.hpp"

namespace {

using varrow::DateTime;
using varrow::fuzz::broken;

struct Strict {
  int year;
  unsigned month, day, hour, minute, second;
  std::uint32_t nanos;
  std::int32_t offset;
};

// "YYYY-MM-DD", an optional "T" or "t", "hh:mm:ss", an optional fraction,
// then "Z", "z" or "+hh:mm" / "-hh:mm"; nothing else.
std::optional<Strict> read_strict(std::string_view s) {
  std::size_t i = 0;
  auto number = [&](std::size_t width) -> std::optional<unsigned> {
    if (i + width > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i += width;
    return v;
  };
  auto eat = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  Strict t{};
  auto y = number(4);
  if (!y || !eat('-')) return std::nullopt;
  auto mo = number(2);
  if (!mo || !eat('-')) return std::nullopt;
  auto d = number(2);
  if (!d) return std::nullopt;
  if (!eat('T')) eat('t');
  auto h = number(2);
  if (!h || !eat(':')) return std::nullopt;
  auto mi = number(2);
  if (!mi || !eat(':')) return std::nullopt;
  auto sec = number(2);
  if (!sec) return std::nullopt;
  t = {static_cast<int>(*y), *mo, *d, *h, *mi, *sec, 0, 0};
  if (eat('.')) {
    std::size_t digits = 0;
    std::uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      t.nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }
  if (eat('Z') || eat('z')) {
    t.offset = 0;
  } else {
    int sign = eat('+') ? 1 : eat('-') ? -1 : 0;
    if (sign == 0) return std::nullopt;
    auto oh = number(2);
    if (!oh || !eat(':')) return std::nullopt;
    auto om = number(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    t.offset = sign * static_cast<std::int32_t>(*oh * 3600 + *om * 60);
  }
  if (i != s.size()) return std::nullopt;
  return t;
}

// The instant the fields name, by the standard library's calendar; nothing
// when they name no real date or time of day.
std::optional<DateTime> instant(const Strict& t) {
  using namespace std::chrono;
  year_month_day date{year{t.year}, month{t.month}, day{t.day}};
  if (!date.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  auto local = sys_days{date}.time_since_epoch() + hours{t.hour} + minutes{t.minute} + seconds{t.second};
  return DateTime::from_parts(duration_cast<seconds>(local).count() - t.offset, t.nanos, t.offset);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = varrow::fuzz::bytes(data, size);
  std::string compact;
  for (char c : input) {
    if (!is_space(c)) compact += c;
  }

  auto parsed = DateTime::parse(input);
  if (!parsed) {
    if (parsed.error().empty()) broken("refusal without a description");
    // Without white space to judge, a strict text of a real date-time must pass.
    if (compact.size() == input.size()) {
      if (auto strict = read_strict(input); strict && instant(*strict) && input.find_first_of("Tt") != input.npos) {
        broken("strict date-time refused: {}", parsed.error());
      }
    }
    return 0;
  }

  auto strict = read_strict(compact);
  if (!strict) broken("accepted a text that is no date-time: {}", parsed->to_rfc3339());
  auto expected = instant(*strict);
  if (!expected) broken("accepted an impossible date or time, read as {}", parsed->to_rfc3339());
  if (!(*expected == *parsed)) broken("read as {}, the text names {}", parsed->to_rfc3339(), expected->to_rfc3339());

  const std::string text = parsed->to_rfc3339();
  auto again = DateTime::parse(text);
  if (!again || !(*again == *parsed)) broken("written back as {} it does not read the same", text);
  if (parsed->nanos() >= 1'000'000'000) broken("nanoseconds {}", parsed->nanos());
  auto micros = DateTime::from_unix_micros(parsed->unix_micros());
  if (micros.unix_seconds() != parsed->unix_seconds() || micros.nanos() != parsed->nanos() / 1000 * 1000) {
    broken("microseconds of {} give {}", text, micros.to_rfc3339());
  }
  return 0;
}
