#pragma once

// Compressed request bodies (Content-Encoding gzip or deflate), inflated
// under a cap on the size they reach: a body of a few kilobytes may inflate
// to gigabytes, and it must be refused before it is held.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.hpp"

namespace varrow::ingest::formats {

enum class ContentEncoding : std::uint8_t { Identity, Gzip, Deflate };

// The encoding a Content-Encoding value names: "identity" (or no value),
// "gzip", "x-gzip" or "deflate", in any case. Nothing for any other, and for
// a list of several encodings.
std::optional<ContentEncoding> content_encoding(std::string_view header);

struct DecompressError {
  enum class Kind : std::uint8_t { TooLarge, Corrupt };
  Kind kind;
  std::string text;
};

// The body as it was before compression. TooLarge as soon as the output would
// pass `max_bytes`; Corrupt for data that is not of `encoding`, truncated, or
// followed by anything but further gzip members. "deflate" is taken as the
// zlib format HTTP names, or as bare deflate data, which some clients send.
// An Identity body is returned as it is, whatever its size.
Result<std::string, DecompressError> decompress(std::string_view body, ContentEncoding encoding, std::size_t max_bytes);

}  // namespace varrow::ingest::formats
