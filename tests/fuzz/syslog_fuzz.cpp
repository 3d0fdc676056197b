// The syslog reader and the TCP framer, as the syslog listeners read them.
//
// Properties:
// - every message maps onto a request the store can take (UTF-8 without NUL,
//   an object as meta), raw or parsed, and raw ones carry the stated app;
// - the framer cuts the same frames whether the stream arrives whole or in
//   pieces, and never yields a message past its largest size.

#include <string>
#include <vector>

#include "ingest/formats/syslog.hpp"
#include "model/text.hpp"
#include "property.hpp"

namespace {

using namespace varrow::ingest::formats;
using varrow::fuzz::broken;

std::vector<std::string> cut(std::string_view stream, std::size_t piece, std::size_t max) {
  SyslogFramer framer(max);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    framer.feed(stream.substr(at, piece));
    while (auto frame = framer.next()) {
      if (frame->message.size() > max) broken("a frame of {} bytes past {}", frame->message.size(), max);
      out.push_back(frame->oversized ? std::string("\x01dropped") : frame->message);
    }
    if (framer.broken()) break;
  }
  if (auto rest = framer.rest()) out.push_back(rest->message);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = varrow::fuzz::bytes(data, size);
  const SyslogContext context{varrow::DateTime::from_parts(1'800'000'000, 0, 0), 3600};
  const auto message = read_syslog(input, context);
  const auto& r = message.request;
  for (const std::string* text : {&r.app, &r.msg}) {
    if (!varrow::text::is_utf8(*text) || text->find('\0') != std::string::npos) broken("a text the store refuses");
  }
  if (!r.meta.is_object()) broken("meta is not an object");
  (void)r.meta.dump();
  if (!message.parsed && r.app != kSyslogApp) broken("raw text under app {}", r.app);

  constexpr std::size_t kMax = 64;
  const auto whole = cut(input, input.size() + 1, kMax);
  for (std::size_t piece : {1u, 7u}) {
    if (cut(input, piece, kMax) != whole) broken("pieces of {} bytes cut other frames", piece);
  }
  return 0;
}
