#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace varrow {

// An instant with the fixed UTC offset it was written with.
class DateTime {
 public:
  DateTime() = default;

  // `unix_seconds` and `nanos` (0..999'999'999) give the instant in UTC;
  // `offset_seconds` is east of UTC.
  static DateTime from_parts(std::int64_t unix_seconds, std::uint32_t nanos, std::int32_t offset_seconds = 0);
  static DateTime from_unix_micros(std::int64_t micros);  // offset zero

  // RFC 3339 with the service's tolerances: "T", "t" or white space between
  // date and time, an optional fraction, "Z" or a signed hh:mm offset, white
  // space allowed between components. The error is a description of the fault.
  static Result<DateTime, std::string> parse(std::string_view text);

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t nanos() const { return nanos_; }
  std::int32_t offset_seconds() const { return offset_; }
  // The instant in microseconds since the Unix epoch; digits below the
  // microsecond are dropped (rounded toward the past).
  std::int64_t unix_micros() const;

  DateTime to_utc() const { return from_parts(seconds_, nanos_, 0); }

  // "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]±hh:mm", in the date-time's own offset.
  std::string to_rfc3339() const;
  void append_rfc3339(std::string& out) const;

  // Same instant and same offset.
  bool operator==(const DateTime&) const = default;
  // Orders by instant only.
  std::strong_ordering instant_cmp(const DateTime& other) const;

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace varrow
