#pragma once

// Syslog messages (RFC 5424 and RFC 3164) and their framing on a TCP stream
// (RFC 6587: octet counting, or one message per line), mapped onto log
// requests:
//
//   lvl    severity 0-3 (emerg..err) 3; 4 (warning) 2; 5-6 (notice, info) 1;
//          7 (debug) 0
//   app    APP-NAME, or the RFC 3164 tag; "syslog" when there is none
//   log_t  TIMESTAMP with its offset; an RFC 3164 time has no year and no
//          zone: it is taken in the configured zone, in the current year of
//          that zone (the year before when that would put it more than a
//          month ahead, as for a December message read in January); no
//          time: the time of receipt
//   msg    MSG (a leading UTF-8 byte order mark removed)
//   meta   {"facility": "user", "severity": 3, "hostname": ..., "procid": ...,
//          "msgid": ..., "structured_data": {"id": {"param": "value"}}},
//          each member only when the message has it
//
// A message without a valid PRI, or whose header follows neither RFC, is
// kept whole as `msg` under the app "syslog" with level 1, the time of
// receipt and meta {"unparsed": true}. Bytes that are not UTF-8 (and NUL,
// which the table cannot hold) become U+FFFD.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/date_time.hpp"
#include "model/log_request.hpp"

namespace varrow::ingest::formats {

inline constexpr std::string_view kSyslogApp = "syslog";

struct SyslogContext {
  DateTime received;
  // The zone of RFC 3164 times, in seconds east of UTC.
  std::int32_t rfc3164_offset_seconds = 0;
};

struct SyslogMessage {
  LogRequest request;
  bool parsed = true;  // false: kept as raw text
};

SyslogMessage read_syslog(std::string_view message, const SyslogContext& context);

// Cuts a TCP stream into messages. A frame that starts with a digit is
// octet-counted ("LEN SP MSG"); any other ends at LF (a CR before it is
// dropped). NUL, CR and LF between frames are skipped.
class SyslogFramer {
 public:
  explicit SyslogFramer(std::size_t max_message_bytes) : max_(max_message_bytes) {}

  void feed(std::string_view bytes);

  struct Frame {
    std::string message;
    // The message passed the largest size and was dropped: `message` is empty.
    bool oversized = false;
  };
  // The next whole frame, or nothing until more bytes are fed.
  std::optional<Frame> next();
  // At the end of the stream: what is left of a last line that came without
  // its LF (a frame whose octet count was not met is dropped).
  std::optional<Frame> rest();

  // An octet count past the largest size: the stream cannot be followed any
  // further and the connection should be closed.
  bool broken() const { return broken_; }
  // Bytes held for a frame not yet whole.
  std::size_t buffered() const { return buffer_.size() - pos_; }

 private:
  std::size_t max_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool discarding_ = false;  // inside a line past the largest size, up to its LF
  bool broken_ = false;
};

// "+01:00", "-05:30", "Z" or "UTC" as seconds east of UTC.
std::optional<std::int32_t> parse_utc_offset(std::string_view text);

}  // namespace varrow::ingest::formats
