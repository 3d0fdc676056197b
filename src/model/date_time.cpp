/*
 * Turns RFC 3339 text into an instant plus its offset and back again with std::chrono calendar
 * arithmetic. Parsing walks the text once with a cursor, checks the ranges and subtracts the
 * offset, so that the stored seconds are UTC; formatting adds the offset back before splitting
 * days from time of day. Rounding toward the past keeps the sub-second and time-of-day parts
 * non-negative for instants before 1970.
 */
#include "model/date_time.hpp"

#include <cctype>
#include <chrono>
#include <ratio>

#include <fmt/format.h>

namespace varrow {
namespace {

namespace chr = std::chrono;

// The Gregorian calendar repeats every 400 years, which are exactly 146097 days.
using Cycles = chr::duration<std::int64_t, std::ratio_multiply<std::ratio<400>, chr::years::period>>;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day of any distance from the epoch:
// std::chrono's years end at +-32767, so the day is placed in the 400-year
// cycle that starts at the epoch and the whole cycles are added to its year.
Civil civil_from_days(chr::days since_epoch) {
  // Flooring leaves 0 to 146096 days, which fall in the years 1970 to 2369. Day -1 gives cycle -1
  // and remainder 146096, that is 2369-12-31; adding -1 * 400 to the year gives 1969-12-31.
  const auto cycles = chr::floor<Cycles>(since_epoch);
  const chr::year_month_day date{chr::sys_days(since_epoch - cycles)};
  return {static_cast<int>(date.year()) + cycles.count() * 400, static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day())};
}

// A cursor over the text. The reading methods that return bool move it only when they succeed, so
// after a failure it still stands before the component that did not match.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip_space() {
    while (!at_end() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Exactly `n` decimal digits.
  bool digits(std::size_t n, unsigned& out) {
    if (i_ + n > s_.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    i_ += n;
    return true;
  }
  bool eat(char c) {
    if (at_end() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool eat_digit(unsigned& d) {
    if (at_end() || s_[i_] < '0' || s_[i_] > '9') return false;
    d = static_cast<unsigned>(s_[i_++] - '0');
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

DateTime DateTime::from_parts(std::int64_t unix_seconds, std::uint32_t nanos, std::int32_t offset_seconds) {
  DateTime dt;
  dt.seconds_ = unix_seconds;
  dt.nanos_ = nanos;
  dt.offset_ = offset_seconds;
  return dt;
}

DateTime DateTime::from_unix_micros(std::int64_t micros) {
  const chr::microseconds since_epoch(micros);
  // Floor, not truncation, because nanos count forward from the second: -1 microsecond becomes
  // second -1 and 999'999'000 nanoseconds. unix_micros reverses this as -1'000'000 + 999'999 = -1.
  const auto seconds = chr::floor<chr::seconds>(since_epoch);
  const auto sub = static_cast<std::uint32_t>((since_epoch - seconds).count());
  return from_parts(seconds.count(), sub * 1000, 0);
}

std::int64_t DateTime::unix_micros() const { return seconds_ * 1'000'000 + nanos_ / 1000; }

std::strong_ordering DateTime::instant_cmp(const DateTime& other) const {
  // Nanos count forward from the second before the epoch too, so comparing seconds first and nanos
  // second gives the order in time.
  if (auto c = seconds_ <=> other.seconds_; std::is_neq(c)) return c;
  return nanos_ <=> other.nanos_;
}

Result<DateTime, std::string> DateTime::parse(std::string_view text) {
  static constexpr const char* kInvalid = "input contains invalid characters";
  static constexpr const char* kShort = "premature end of input";
  static constexpr const char* kRange = "input is out of range";

  Reader r(text);
  unsigned year, month, day, hour, minute, second;
  auto fail = [&](const char* why) -> Result<DateTime, std::string> {
    // Running out of text takes precedence over the given reason, except for a range fault, which
    // may be found after the whole text was read. "2024-" fails as a premature end, but "2024-0"
    // as invalid characters, since digits() leaves the lone 0 unread.
    return std::string(r.at_end() && why != kRange ? kShort : why);
  };

  r.skip_space();
  if (!r.digits(4, year)) return fail(kInvalid);
  r.skip_space();
  if (!r.eat('-')) return fail(kInvalid);
  r.skip_space();
  if (!r.digits(2, month)) return fail(kInvalid);
  r.skip_space();
  if (!r.eat('-')) return fail(kInvalid);
  r.skip_space();
  if (!r.digits(2, day)) return fail(kInvalid);
  // Date and time are separated by "T" (either case) or by white space.
  if (r.at_end()) return fail(kShort);
  // Noted before the white space is skipped, since afterwards nothing would show that there was
  // any. The at_end() check above must come first: peek() reads without a bounds check.
  bool separated = std::isspace(static_cast<unsigned char>(r.peek())) != 0;
  r.skip_space();
  if (!r.at_end() && (r.peek() == 'T' || r.peek() == 't')) {
    r.eat(r.peek());
    separated = true;
    r.skip_space();
  }
  if (!separated) return fail(kInvalid);
  if (!r.digits(2, hour)) return fail(kInvalid);
  r.skip_space();
  if (!r.eat(':')) return fail(kInvalid);
  r.skip_space();
  if (!r.digits(2, minute)) return fail(kInvalid);
  r.skip_space();
  if (!r.eat(':')) return fail(kInvalid);
  r.skip_space();
  if (!r.digits(2, second)) return fail(kInvalid);

  std::uint32_t nanos = 0;
  if (r.eat('.')) {
    unsigned d;
    // The weight of the first fraction digit in nanoseconds: ".25" adds 2 * 100'000'000 and 5 *
    // 10'000'000. After nine digits the integer division reaches 0, so later digits add nothing
    // and there is no rounding.
    std::uint32_t scale = 100'000'000;
    if (!r.eat_digit(d)) return fail(kInvalid);
    do {
      // Digits beyond the nanosecond are read and dropped.
      nanos += d * scale;
      scale /= 10;
    } while (r.eat_digit(d));
  }
  r.skip_space();

  std::int32_t offset = 0;
  if (r.at_end()) return fail(kShort);
  if (r.eat('Z') || r.eat('z')) {
    offset = 0;
  } else {
    int sign;
    if (r.eat('+')) {
      sign = 1;
    } else if (r.eat('-')) {
      sign = -1;
    } else {
      return fail(kInvalid);
    }
    unsigned oh, om;
    if (!r.digits(2, oh)) return fail(kInvalid);
    if (!r.eat(':')) return fail(kInvalid);
    if (!r.digits(2, om)) return fail(kInvalid);
    if (oh > 23 || om > 59) return fail(kRange);
    offset = sign * static_cast<std::int32_t>(oh * 3600 + om * 60);
  }
  if (!r.at_end()) return std::string("trailing input");

  // Four digits and two: every value fits the calendar types before they are checked.
  const chr::year_month_day date{chr::year(static_cast<int>(year)), chr::month(month), chr::day(day)};
  // A leap second (60) is out of range.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return fail(kRange);
  const chr::sys_seconds local = chr::sys_days(date) + chr::hours(hour) + chr::minutes(minute) + chr::seconds(second);
  // The written time is local, so the offset is taken away: 1970-01-01T01:00:00+02:00 is 3600 -
  // 7200 = -3600.
  return from_parts(local.time_since_epoch().count() - offset, nanos, offset);
}

void DateTime::append_rfc3339(std::string& out) const {
  const chr::seconds local(seconds_ + offset_);
  const auto days = chr::floor<chr::days>(local);
  const chr::hh_mm_ss time(local - days);
  const Civil c = civil_from_days(days);
  auto it = std::back_inserter(out);
  if (c.year >= 0 && c.year <= 9999) {
    fmt::format_to(it, "{:04}", c.year);
  } else {
    // The sign counts toward the width of six: 12345 is written as +12345 and -5 as -00005.
    fmt::format_to(it, "{:+06}", c.year);
  }
  fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, time.hours().count(), time.minutes().count(),
                 time.seconds().count());
  if (nanos_ != 0) {
    // Picks the shortest of three, six or nine digits that loses nothing: 250'000'000 gives .250,
    // while 1'500 gives .000001500.
    if (nanos_ % 1'000'000 == 0) {
      fmt::format_to(it, ".{:03}", nanos_ / 1'000'000);
    } else if (nanos_ % 1000 == 0) {
      fmt::format_to(it, ".{:06}", nanos_ / 1000);
    } else {
      fmt::format_to(it, ".{:09}", nanos_);
    }
  }
  // The sign is taken from offset_ and the parts from its absolute value, so -1800 is written as
  // -00:30 although its hours are zero.
  std::int32_t off = offset_ < 0 ? -offset_ : offset_;
  fmt::format_to(it, "{}{:02}:{:02}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  if (off % 60 != 0) fmt::format_to(it, ":{:02}", off % 60);
}

std::string DateTime::to_rfc3339() const {
  std::string out;
  // Room for a four-digit year with a microsecond fraction: 19 bytes of date and time, 7 of
  // fraction and 6 of offset.
  out.reserve(32);
  append_rfc3339(out);
  return out;
}

}  // namespace varrow
