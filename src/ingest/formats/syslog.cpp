/*
 * Turns one syslog message into a log request, and cuts a byte stream into such messages.
 * read_syslog checks the priority, then hands the remainder to rfc5424 or rfc3164; either gives
 * nothing when the header does not fit, and the whole original message then goes to raw. The
 * parsers consume a string_view from the front, each helper dropping what it took. SyslogFramer
 * keeps unread bytes between calls: feed appends, next is called until it returns nothing, and
 * rest is called once the stream has ended.
 */
#include "ingest/formats/syslog.hpp"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "model/text.hpp"

namespace varrow::ingest::formats {
namespace {

using nlohmann::json;

// Indexed by PRI / 8. read_syslog admits at most 191, and 191 / 8 = 23 is the last entry, so the
// order and the count must stay as they are.
constexpr std::array<std::string_view, 24> kFacilities{
    "kern",   "user",   "mail",     "daemon", "auth",   "syslog",   "lpr",     "news",
    "uucp",   "cron",   "authpriv", "ftp",    "ntp",    "security", "console", "solaris-cron",
    "local0", "local1", "local2",   "local3", "local4", "local5",   "local6",  "local7"};

Level level_of(int severity) {
  if (severity <= 3) return Level::Error;
  if (severity == 4) return Level::Warning;
  if (severity <= 6) return Level::Info;
  return Level::Debug;
}

// Valid UTF-8 without NUL: what cannot be stored becomes U+FFFD.
std::string clean_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const std::size_t length = text::decode_code_point(bytes, i, cp);
    if (length == 0 || cp == 0) {
      out += "\xEF\xBF\xBD";
      // An undecodable byte advances by one, so the loop keeps moving and each such byte gets its
      // own replacement character.
      i += length == 0 ? 1 : length;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

SyslogMessage raw(std::string_view message, const SyslogContext& context) {
  SyslogMessage out;
  out.parsed = false;
  out.request.lvl = Level::Info;
  out.request.app = std::string(kSyslogApp);
  out.request.log_t = context.received;
  out.request.msg = clean_text(message);
  out.request.meta = json{{"unparsed", true}};
  return out;
}

// Splits off the text up to the next space; false when there is none.
bool token(std::string_view& rest, std::string_view& out) {
  const auto space = rest.find(' ');
  // An empty token fails too, so two spaces in a row break a header. On failure `rest` is left as
  // it was, which lets rfc3164 go on with it.
  if (space == std::string_view::npos || space == 0) return false;
  out = rest.substr(0, space);
  rest.remove_prefix(space + 1);
  return true;
}

bool printable_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

std::string_view without_bom(std::string_view msg) { return msg.starts_with("\xEF\xBB\xBF") ? msg.substr(3) : msg; }

// [id param="value" ...]... ; false when malformed.
bool structured_data(std::string_view& rest, json& out) {
  out = json::object();
  while (!rest.empty() && rest.front() == '[') {
    rest.remove_prefix(1);
    const auto id_end = rest.find_first_of(" ]");
    if (id_end == std::string_view::npos || id_end == 0) return false;
    const std::string id = clean_text(rest.substr(0, id_end));
    rest.remove_prefix(id_end);
    json params = json::object();
    while (!rest.empty() && rest.front() == ' ') {
      rest.remove_prefix(1);
      const auto eq = rest.find('=');
      // The name must be followed directly by =" and the size check comes before the read of the
      // character after the equals sign.
      if (eq == std::string_view::npos || eq == 0 || eq + 1 >= rest.size() || rest[eq + 1] != '"') return false;
      const std::string name = clean_text(rest.substr(0, eq));
      rest.remove_prefix(eq + 2);
      std::string value;
      bool closed = false;
      while (!rest.empty()) {
        const char c = rest.front();
        rest.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // Only a quote, a backslash and a closing bracket lose their backslash; before anything
        // else it stays in the value. So [x a="1\]2"] gives {"x": {"a": "1]2"}}, and the escaped
        // bracket does not end the element.
        if (c == '\\' && !rest.empty() && (rest.front() == '"' || rest.front() == '\\' || rest.front() == ']')) {
          value += rest.front();
          rest.remove_prefix(1);
          continue;
        }
        value += c;
      }
      if (!closed) return false;
      // Cleaned once the value is whole, since the loop above copies single bytes and a multi-byte
      // character must be decoded in one piece. A repeated name keeps its last value.
      params[name] = clean_text(value);
    }
    if (rest.empty() || rest.front() != ']') return false;
    rest.remove_prefix(1);
    out[id] = std::move(params);
  }
  return true;
}

std::optional<SyslogMessage> rfc5424(std::string_view rest, int pri, const SyslogContext& context) {
  std::string_view version, timestamp, hostname, app, procid, msgid;
  if (!token(rest, version) || version != "1") return std::nullopt;
  // Each token needs a space after it, so a header that ends at the message id, with no structured
  // data behind it, is refused.
  if (!token(rest, timestamp) || !token(rest, hostname) || !token(rest, app) || !token(rest, procid) ||
      !token(rest, msgid)) {
    return std::nullopt;
  }
  for (std::string_view field : {hostname, app, procid, msgid}) {
    if (!printable_ascii(field)) return std::nullopt;
  }
  SyslogMessage out;
  // PRI is facility * 8 + severity: 165 gives facility 20 (local4) and severity 5, which is Info.
  out.request.lvl = level_of(pri % 8);
  if (timestamp == "-") {
    out.request.log_t = context.received;
  } else {
    auto parsed = DateTime::parse(timestamp);
    if (!parsed) return std::nullopt;
    out.request.log_t = *parsed;
  }
  out.request.app = app == "-" ? std::string(kSyslogApp) : std::string(app);
  json meta{{"facility", std::string(kFacilities[static_cast<std::size_t>(pri / 8)])}, {"severity", pri % 8}};
  if (hostname != "-") meta["hostname"] = std::string(hostname);
  if (procid != "-") meta["procid"] = std::string(procid);
  if (msgid != "-") meta["msgid"] = std::string(msgid);
  if (rest.starts_with('-')) {
    rest.remove_prefix(1);
  } else {
    json sd;
    // structured_data succeeds with an empty object when `rest` does not start with a bracket; the
    // empty() test turns that into a refusal.
    if (!structured_data(rest, sd) || sd.empty()) return std::nullopt;
    meta["structured_data"] = std::move(sd);
  }
  // Nothing left means a message without text, which is accepted with an empty msg. Otherwise
  // exactly one separating space is removed, and further spaces belong to the text.
  if (!rest.empty()) {
    if (rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
  }
  out.request.msg = clean_text(without_bom(rest));
  out.request.meta = std::move(meta);
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before. 2024-03-01 has yoe 24, doy 0 and doe 8766, so the result is 5 *
  // 146097 + 8766 - 719468 = 19783.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // For m > 2 the -3 is converted to unsigned and the sum wraps round to m - 3, so March is 0 and
  // April 1, with (153 * 1 + 2) / 5 = 31 days before it.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t year_of(std::int64_t unix_seconds) {
  // Civil year of a day count (inverse of days_from_civil, year only).
  const std::int64_t z = (unix_seconds >= 0 ? unix_seconds : unix_seconds - 86399) / 86400 + 719468;
  // Both divisions round down for negative values too, so a time before 1970 falls on the right
  // day.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based year: 2024-01-01 is day 19723, which gives yoe 23, era 5 and m 1, hence
  // 23 + 2000 + 1 = 2024.
  return static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Reads s[at] and s[at + 1] without a bounds check, so callers test the length first. `out` may
// hold a value above `max` when the result is false.
bool two_digits(std::string_view s, std::size_t at, unsigned& out, unsigned max) {
  if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  out = static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
  return out <= max;
}

// "Mmm dd hh:mm:ss", the day padded with a space.
std::optional<DateTime> rfc3164_time(std::string_view stamp, const SyslogContext& context) {
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The exact length makes all the fixed positions read below valid.
  if (stamp.size() != 15 || stamp[3] != ' ' || stamp[6] != ' ' || stamp[9] != ':' || stamp[12] != ':') {
    return std::nullopt;
  }
  unsigned month = 0;
  while (month < 12 && kMonths[month] != stamp.substr(0, 3)) ++month;
  if (month == 12) return std::nullopt;
  unsigned day = 0;
  if (stamp[4] == ' ') {
    if (stamp[5] < '1' || stamp[5] > '9') return std::nullopt;
    day = static_cast<unsigned>(stamp[5] - '0');
  } else if (!two_digits(stamp, 4, day, 31) || day == 0) {
    return std::nullopt;
  }
  unsigned hour = 0, minute = 0, second = 0;
  // Second 60 is let through for leap seconds; the arithmetic below carries it into the next
  // minute.
  if (!two_digits(stamp, 7, hour, 23) || !two_digits(stamp, 10, minute, 59) || !two_digits(stamp, 13, second, 60)) {
    return std::nullopt;
  }
  const std::int32_t offset = context.rfc3164_offset_seconds;
  // The year is looked up on the sender's local clock, which around New Year can differ from the
  // UTC year.
  const std::int64_t local_now = context.received.unix_seconds() + offset;
  auto at_year = [&](std::int64_t year) {
    // The stamp is local time, so the offset is subtracted: 00:30:00 at +01:00 is 23:30:00 UTC on
    // the day before.
    return days_from_civil(year, month + 1, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  };
  std::int64_t year = year_of(local_now);
  std::int64_t seconds = at_year(year);
  // A stamp of Dec 31 received on 2 January 2025 would first land almost a year ahead, so it is
  // moved to 2024. Up to 31 days ahead is accepted as clock difference.
  if (seconds > context.received.unix_seconds() + 31 * 86400) seconds = at_year(--year);
  return DateTime::from_parts(seconds, 0, offset);
}

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '/';
}

// TAG[PID]: MSG, or TAG: MSG. False when `rest` starts with no tag.
bool tag(std::string_view& rest, std::string_view& name, std::string_view& pid) {
  std::size_t i = 0;
  while (i < rest.size() && i < 48 && tag_char(rest[i])) ++i;
  // A tag needs a delimiter after it, so a name that runs to the end of the text is no tag. `rest`
  // changes only on success, but `name` may already be set on failure.
  if (i == 0 || i == rest.size()) return false;
  name = rest.substr(0, i);
  pid = {};
  std::size_t after = i;
  if (rest[i] == '[') {
    const auto close = rest.find(']', i);
    // The brackets must hold 1 to 31 characters; an empty or longer pid means this is not a tag.
    if (close == std::string_view::npos || close == i + 1 || close - i > 32) return false;
    pid = rest.substr(i + 1, close - i - 1);
    after = close + 1;
    if (after < rest.size() && rest[after] == ':') ++after;
  } else if (rest[i] == ':') {
    ++after;
  } else {
    return false;
  }
  if (after < rest.size() && rest[after] == ' ') ++after;
  rest.remove_prefix(after);
  return true;
}

std::optional<SyslogMessage> rfc3164(std::string_view rest, int pri, const SyslogContext& context) {
  if (rest.size() < 16 || rest[15] != ' ') return std::nullopt;
  auto time = rfc3164_time(rest.substr(0, 15), context);
  if (!time) return std::nullopt;
  rest.remove_prefix(16);
  SyslogMessage out;
  out.request.lvl = level_of(pri % 8);
  out.request.log_t = *time;
  json meta{{"facility", std::string(kFacilities[static_cast<std::size_t>(pri / 8)])}, {"severity", pri % 8}};
  std::string_view name, pid;
  // The hostname, unless what follows the time is already the tag.
  std::string_view probe = rest;
  // Tried on a copy, so a failed attempt consumes nothing. In "host su: hi" the first try stops at
  // the space after "host" and fails; "host" is then taken as hostname and the second try finds
  // "su".
  if (!tag(probe, name, pid)) {
    std::string_view hostname;
    std::string_view after_host = rest;
    if (token(after_host, hostname) && printable_ascii(hostname)) {
      meta["hostname"] = std::string(hostname);
      rest = after_host;
    }
    probe = rest;
    if (!tag(probe, name, pid)) name = {};
  }
  if (!name.empty()) {
    out.request.app = std::string(name);
    // The pid can hold any bytes found between the brackets and needs cleaning, whereas the name
    // consists of tag_char characters only.
    if (!pid.empty()) meta["procid"] = clean_text(pid);
    rest = probe;
  } else {
    out.request.app = std::string(kSyslogApp);
  }
  out.request.msg = clean_text(rest);
  out.request.meta = std::move(meta);
  return out;
}

}  // namespace

SyslogMessage read_syslog(std::string_view message, const SyslogContext& context) {
  // <PRI>: one to three digits, at most 191, no leading zero but "0" itself.
  if (message.size() < 3 || message[0] != '<') return raw(message, context);
  const auto close = message.find('>');
  if (close == std::string_view::npos || close < 2 || close > 4) return raw(message, context);
  int pri = 0;
  const std::string_view digits = message.substr(1, close - 1);
  // Digits only: from_chars would take a sign, and "<-12>" is no priority.
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return raw(message, context);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pri);
  if (ec != std::errc() || end != digits.data() + digits.size() || pri > 191 ||
      (digits.size() > 1 && digits[0] == '0')) {
    return raw(message, context);
  }
  const std::string_view rest = message.substr(close + 1);
  // The version digit decides alone: an RFC 3164 header starts with a month name, so a failed RFC
  // 5424 parse is not tried again as the other format.
  auto parsed = rest.starts_with("1 ") ? rfc5424(rest, pri, context) : rfc3164(rest, pri, context);
  return parsed ? std::move(*parsed) : raw(message, context);
}

void SyslogFramer::feed(std::string_view bytes) {
  // Consumed bytes are erased only once they make up at least half of the buffer, so the bytes
  // moved never outnumber those dropped.
  if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<SyslogFramer::Frame> SyslogFramer::next() {
  if (broken_) return std::nullopt;
  const std::string_view data(buffer_);
  if (discarding_) {
    const auto lf = data.find('\n', pos_);
    if (lf == std::string_view::npos) {
      // Marks everything as consumed, so that an endless line is dropped piece by piece instead of
      // piling up.
      pos_ = data.size();
      return std::nullopt;
    }
    pos_ = lf + 1;
    discarding_ = false;
  }
  while (pos_ < data.size() && (data[pos_] == '\n' || data[pos_] == '\r' || data[pos_] == '\0')) ++pos_;
  if (pos_ == data.size()) return std::nullopt;

  if (data[pos_] >= '1' && data[pos_] <= '9') {
    std::size_t i = pos_;
    std::size_t length = 0;
    while (i < data.size() && i - pos_ < 10 && data[i] >= '0' && data[i] <= '9') {
      length = length * 10 + static_cast<std::size_t>(data[i] - '0');
      ++i;
    }
    if (i == data.size()) {
      if (i - pos_ < 10) return std::nullopt;  // the count is not whole yet
    } else if (data[i] == ' ') {
      // Tested before waiting for the body, so an excessive count never causes that much to be
      // buffered.
      if (length > max_) {
        broken_ = true;
        return Frame{{}, true};
      }
      // Compares what is there with what is needed. For "5 hello", i is 1 and 7 - 2 = 5 bytes
      // suffice; with fewer, pos_ stays put and the count is read again next time.
      if (data.size() - (i + 1) < length) return std::nullopt;
      Frame frame{std::string(data.substr(i + 1, length)), false};
      pos_ = i + 1 + length;
      return frame;
    }
    // Digits without a count's space: a line that starts with a digit.
  }

  const auto lf = data.find('\n', pos_);
  const std::size_t end = lf == std::string_view::npos ? data.size() : lf;
  // Applies to an unfinished line as well, which bounds the buffering. The frame is reported as
  // oversized once, here; the remainder is skipped silently by later calls.
  if (end - pos_ > max_) {
    // Too long to keep: dropped up to its LF, however far that is.
    if (lf == std::string_view::npos) {
      pos_ = data.size();
      discarding_ = true;
    } else {
      pos_ = lf + 1;
    }
    return Frame{{}, true};
  }
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = data.substr(pos_, lf - pos_);
  if (line.ends_with('\r')) line.remove_suffix(1);
  pos_ = lf + 1;
  return Frame{std::string(line), false};
}

std::optional<SyslogFramer::Frame> SyslogFramer::rest() {
  // Meant for after next() has returned nothing: it takes all remaining bytes as one message,
  // without looking for an LF.
  if (broken_ || discarding_ || pos_ >= buffer_.size()) return std::nullopt;
  std::string_view line = std::string_view(buffer_).substr(pos_);
  pos_ = buffer_.size();
  while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  // A cut octet-counted frame is not a message.
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits > 0 && digits < line.size() && line[digits] == ' ') return std::nullopt;
  return Frame{std::string(line), false};
}

std::optional<std::int32_t> parse_utc_offset(std::string_view text) {
  if (text == "Z" || text == "UTC" || text == "z") return 0;
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return std::nullopt;
  unsigned hours = 0, minutes = 0;
  // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, returned as -19800.
  if (!two_digits(text, 1, hours, 23) || !two_digits(text, 4, minutes, 59)) return std::nullopt;
  const auto seconds = static_cast<std::int32_t>(hours * 3600 + minutes * 60);
  return text[0] == '-' ? -seconds : seconds;
}

}  // namespace varrow::ingest::formats
