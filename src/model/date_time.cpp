#include "model/date_time.hpp"

#include <cctype>

#include <fmt/format.h>

namespace varrow {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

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
  std::int64_t seconds = floor_div(micros, 1'000'000);
  auto sub = static_cast<std::uint32_t>(micros - seconds * 1'000'000);
  return from_parts(seconds, sub * 1000, 0);
}

std::int64_t DateTime::unix_micros() const { return seconds_ * 1'000'000 + nanos_ / 1000; }

std::strong_ordering DateTime::instant_cmp(const DateTime& other) const {
  if (auto c = seconds_ <=> other.seconds_; c != 0) return c;
  return nanos_ <=> other.nanos_;
}

Result<DateTime, std::string> DateTime::parse(std::string_view text) {
  static constexpr const char* kInvalid = "input contains invalid characters";
  static constexpr const char* kShort = "premature end of input";
  static constexpr const char* kRange = "input is out of range";

  Reader r(text);
  unsigned year, month, day, hour, minute, second;
  auto fail = [&](const char* why) -> Result<DateTime, std::string> {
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

  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return fail(kRange);
  }
  std::int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return from_parts(local - offset, nanos, offset);
}

void DateTime::append_rfc3339(std::string& out) const {
  std::int64_t local = seconds_ + offset_;
  std::int64_t days = floor_div(local, 86400);
  std::int64_t secs = local - days * 86400;
  Civil c = civil_from_days(days);
  auto it = std::back_inserter(out);
  if (c.year >= 0 && c.year <= 9999) {
    fmt::format_to(it, "{:04}", c.year);
  } else {
    fmt::format_to(it, "{:+06}", c.year);
  }
  fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, secs / 3600, secs / 60 % 60, secs % 60);
  if (nanos_ != 0) {
    if (nanos_ % 1'000'000 == 0) {
      fmt::format_to(it, ".{:03}", nanos_ / 1'000'000);
    } else if (nanos_ % 1000 == 0) {
      fmt::format_to(it, ".{:06}", nanos_ / 1000);
    } else {
      fmt::format_to(it, ".{:09}", nanos_);
    }
  }
  std::int32_t off = offset_ < 0 ? -offset_ : offset_;
  fmt::format_to(it, "{}{:02}:{:02}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  if (off % 60 != 0) fmt::format_to(it, ":{:02}", off % 60);
}

std::string DateTime::to_rfc3339() const {
  std::string out;
  out.reserve(32);
  append_rfc3339(out);
  return out;
}

}  // namespace varrow
