#include "ingest/formats/decompress.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace varrow::ingest::formats {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// zlib's window bits: the format's header and trailer with the largest window.
constexpr int kGzipBits = 16 + MAX_WBITS;
constexpr int kZlibBits = MAX_WBITS;
constexpr int kRawBits = -MAX_WBITS;

class Inflater {
 public:
  // stream_ is declared first: zeroed before zlib sets it up.
  explicit Inflater(int window_bits) : ok_(inflateInit2(&stream_, window_bits) == Z_OK) {}
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

DecompressError corrupt(std::string_view what, const z_stream& stream) {
  return DecompressError{DecompressError::Kind::Corrupt, fmt::format("the body is not valid {} data: {}", what,
                                                                     stream.msg != nullptr ? stream.msg : "truncated")};
}

// Inflates `body` whole. `members`: further gzip members may follow the first
// (a concatenation of gzip files is one gzip file).
Result<std::string, DecompressError> inflate_all(std::string_view body, int window_bits, std::string_view what,
                                                 std::size_t max_bytes) {
  Inflater inflater(window_bits);
  if (!inflater.ok()) return DecompressError{DecompressError::Kind::Corrupt, "the decompressor could not start"};
  z_stream& stream = inflater.stream();
  // zlib takes 32-bit lengths: a larger body is fed in pieces.
  const auto* next = reinterpret_cast<const Bytef*>(body.data());
  std::size_t left = body.size();
  std::string out;
  for (;;) {
    if (stream.avail_in == 0 && left > 0) {
      const auto piece = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
      stream.next_in = const_cast<Bytef*>(next);
      stream.avail_in = piece;
      next += piece;
      left -= piece;
    }
    const std::size_t before = out.size();
    // One byte past the cap is enough to know that the cap is passed.
    const std::size_t room = std::min(kChunk, max_bytes + 1 - std::min(before, max_bytes + 1));
    if (room == 0) break;
    out.resize(before + room);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(room);
    const int status = inflate(&stream, Z_NO_FLUSH);
    out.resize(before + room - stream.avail_out);
    if (out.size() > max_bytes) break;
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0 && left == 0) return out;
      if (window_bits != kGzipBits) {
        return DecompressError{DecompressError::Kind::Corrupt,
                               fmt::format("data follows the end of the {} data", what)};
      }
      if (inflateReset(&stream) != Z_OK) return corrupt(what, stream);
      continue;
    }
    if (status == Z_BUF_ERROR && stream.avail_in == 0 && left == 0) return corrupt(what, stream);
    if (status != Z_OK && status != Z_BUF_ERROR) return corrupt(what, stream);
  }
  return DecompressError{DecompressError::Kind::TooLarge,
                         fmt::format("the body decompresses to more than {} bytes", max_bytes)};
}

}  // namespace

std::optional<ContentEncoding> content_encoding(std::string_view header) {
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  std::string lower(header);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty() || lower == "identity") return ContentEncoding::Identity;
  if (lower == "gzip" || lower == "x-gzip") return ContentEncoding::Gzip;
  if (lower == "deflate") return ContentEncoding::Deflate;
  return std::nullopt;
}

Result<std::string, DecompressError> decompress(std::string_view body, ContentEncoding encoding,
                                                std::size_t max_bytes) {
  switch (encoding) {
    case ContentEncoding::Identity: return std::string(body);
    case ContentEncoding::Gzip: return inflate_all(body, kGzipBits, "gzip", max_bytes);
    case ContentEncoding::Deflate: {
      // A zlib stream starts with a header whose first two bytes, read as a
      // big-endian number, are a multiple of 31.
      const bool zlib_header =
          body.size() >= 2 && (static_cast<unsigned char>(body[0]) & 0x0F) == Z_DEFLATED &&
          ((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1])) % 31 == 0;
      return inflate_all(body, zlib_header ? kZlibBits : kRawBits, "deflate", max_bytes);
    }
  }
  return DecompressError{DecompressError::Kind::Corrupt, "unknown content encoding"};
}

}  // namespace varrow::ingest::formats
