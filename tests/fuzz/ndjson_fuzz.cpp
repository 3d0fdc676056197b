// The batch reader (NDJSON) behind a compressed body, as POST /log reads it.
//
// Properties:
// - every non-blank line is either a request or an error, never both, and
//   the line numbers rise and stay inside the body;
// - each line's outcome is the one LogRequest::from_json gives that line alone;
// - decompressing never yields more than the cap, and gzip data made from the
//   body inflates back to it.

#include <zlib.h>

#include <string>

#include "ingest/formats/decompress.hpp"
#include "ingest/formats/ndjson.hpp"
#include "property.hpp"

namespace {

using namespace varrow::ingest::formats;
using varrow::fuzz::broken;

std::string gzip(std::string_view text) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = varrow::fuzz::bytes(data, size);

  const auto batch = read_ndjson(body);
  std::size_t lines = 1;
  for (char c : body) lines += c == '\n';
  std::size_t last = 0;
  std::size_t r = 0, e = 0;
  while (r < batch.requests.size() || e < batch.errors.size()) {
    const bool request_next =
        e == batch.errors.size() || (r < batch.requests.size() && batch.requests[r].line < batch.errors[e].line);
    const std::size_t line = request_next ? batch.requests[r].line : batch.errors[e].line;
    if (line <= last || line > lines) broken("line {} after {} in a body of {} lines", line, last, lines);
    last = line;
    // The line alone, as the reader saw it.
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) start = body.find('\n', start) + 1;
    std::string_view text = body.substr(start, body.find('\n', start) - start);
    if (text.ends_with('\r')) text.remove_suffix(1);
    const auto alone = varrow::LogRequest::from_json(text);
    if (request_next) {
      if (!alone) broken("line {} accepted in the batch, refused alone: {}", line, alone.error().display());
      if (alone->msg != batch.requests[r].request.msg) broken("line {} read differently in the batch", line);
      ++r;
    } else {
      if (alone) broken("line {} refused in the batch, accepted alone", line);
      if (alone.error().display() != batch.errors[e].error) broken("line {}: another error in the batch", line);
      ++e;
    }
  }

  // The bytes as compressed data of each kind, under a small cap.
  constexpr std::size_t kCap = 4096;
  for (auto encoding : {ContentEncoding::Gzip, ContentEncoding::Deflate}) {
    auto inflated = decompress(body, encoding, kCap);
    if (inflated && inflated->size() > kCap) broken("inflated {} bytes past a cap of {}", inflated->size(), kCap);
  }
  auto round = decompress(gzip(body), ContentEncoding::Gzip, size);
  if (!round || *round != body) broken("gzip of the body did not inflate back to it");
  return 0;
}
