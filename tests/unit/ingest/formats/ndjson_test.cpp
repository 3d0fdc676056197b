// The readers of batch bodies: NDJSON lines and compressed bodies.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ingest/formats/decompress.hpp"
#include "ingest/formats/ndjson.hpp"
#include "support/compress.hpp"

using varrow::LogRequest;
using varrow::ingest::formats::content_encoding;
using varrow::ingest::formats::ContentEncoding;
using varrow::ingest::formats::decompress;
using varrow::ingest::formats::DecompressError;
using varrow::ingest::formats::is_ndjson;
using varrow::ingest::formats::read_ndjson;
using varrow::testing::compress;
using varrow::testing::Packing;

namespace {

// Builds the smallest valid request, without lvl or meta. The message is not escaped, so it must
// hold nothing that JSON would need escaped.
std::string line(std::string_view msg) {
  return fmt::format(R"({{"log_t":"2024-01-02T03:04:05Z","app":"a","msg":"{}"}})", msg);
}

TEST(NdjsonReader, KeepsValidLinesInOrderAndReportsEachBadLineWithItsNumber) {
  const std::string bad_json = R"({"log_t":"2024-01-02T03:04:05Z","app":"a"})";
  // The byte C3 opens a two-byte UTF-8 sequence, but 28 is a plain "(" and cannot continue it, so
  // the line is sound JSON in shape and bad only in its text.
  const std::string not_utf8 = "{\"log_t\":\"2024-01-02T03:04:05Z\",\"app\":\"a\",\"msg\":\"\xC3\x28\"}";
  // A request may also be an array, read by position: level 2, time, app, meta, message. Level 2
  // is Warning, which is checked below.
  const std::string array_form = R"([2,"2024-01-02T03:04:05+02:00","b",{},"array"])";
  const std::string body = line("one") + "\r\n" +  // 1: CRLF
                           "\n" +                  // 2: empty
                           bad_json + "\n" +       // 3: missing msg
                           "   \t\n" +             // 4: blank
                           array_form + "\n" +     // 5
                           not_utf8 + "\n" +       // 6
                           "{\n" +                 // 7: a request split over lines is two bad lines
                           "}\n" +                 // 8
                           line("last");           // 9: no final LF
  auto batch = read_ndjson(body);

  std::vector<std::pair<std::size_t, std::string>> kept;
  for (const auto& l : batch.requests) kept.emplace_back(l.line, l.request.msg);
  EXPECT_EQ(kept, (std::vector<std::pair<std::size_t, std::string>>{{1, "one"}, {5, "array"}, {9, "last"}}));
  EXPECT_EQ(batch.requests[1].request.lvl, varrow::Level::Warning);
  // The first line ends in CRLF, two bytes, but its size comes to the text plus one.
  EXPECT_EQ(batch.requests[0].bytes, line("one").size() + 1);

  std::vector<std::size_t> bad_lines;
  for (const auto& e : batch.errors) bad_lines.push_back(e.line);
  EXPECT_EQ(bad_lines, (std::vector<std::size_t>{3, 6, 7, 8}));
  // The reader's own text, positioned inside the line.
  EXPECT_EQ(batch.errors[0].error, LogRequest::from_json(bad_json).error().display());
  EXPECT_EQ(batch.errors[1].error, LogRequest::from_json(not_utf8).error().display());
}

TEST(NdjsonReader, EmptyAndBlankBodiesHoldNothing) {
  // The last body ends in a tab without a line feed, so a blank rest must be skipped just like a
  // blank line.
  for (const char* body : {"", "\n", "\r\n\r\n", "  \n\t"}) {
    auto batch = read_ndjson(body);
    EXPECT_TRUE(batch.requests.empty()) << body;
    EXPECT_TRUE(batch.errors.empty()) << body;
  }
}

TEST(NdjsonReader, MediaType) {
  // Case, surrounding spaces and parameters such as the charset do not count; only the type itself
  // does.
  for (const char* yes : {"application/x-ndjson", "Application/X-NDJSON", " application/x-ndjson ; charset=utf-8"}) {
    EXPECT_TRUE(is_ndjson(yes)) << yes;
  }
  // The type with one more letter guards against a match on the beginning of the name.
  for (const char* no : {"application/json", "application/x-ndjsonx", "text/plain", ""}) {
    EXPECT_FALSE(is_ndjson(no)) << no;
  }
}

// The inflated text, or a failure's text for the comparison to show.
std::string inflated(std::string_view body, ContentEncoding encoding, std::size_t max_bytes) {
  auto result = decompress(body, encoding, max_bytes);
  return result ? *result : "<refused: " + result.error().text + ">";
}

TEST(Decompress, InflatesEachPackingTheHeaderNames) {
  // The run of 10,000 equal letters packs into far fewer bytes, so the output has to outgrow the
  // input many times over.
  const std::string text = line("compressed") + "\n" + std::string(10000, 'x');
  EXPECT_EQ(inflated(compress(text, Packing::Gzip), ContentEncoding::Gzip, 1 << 20), text);
  EXPECT_EQ(inflated(compress(text, Packing::Zlib), ContentEncoding::Deflate, 1 << 20), text);
  // "deflate" stands for two packings, with and without the zlib wrapper. The caller passes the
  // same encoding for both, so decompress has to tell them apart by the bytes.
  EXPECT_EQ(inflated(compress(text, Packing::RawDeflate), ContentEncoding::Deflate, 1 << 20), text);
  // Concatenated gzip members are one gzip body.
  EXPECT_EQ(inflated(compress("ab", Packing::Gzip) + compress("cd", Packing::Gzip), ContentEncoding::Gzip, 100),
            "abcd");
  EXPECT_EQ(inflated(compress("", Packing::Gzip), ContentEncoding::Gzip, 100), "");
}

TEST(Decompress, RefusesCorruptData) {
  // A gzip member ends in eight bytes, a checksum and then the length. Cutting four leaves all the
  // text and the checksum in place, so only a reader that insists on the complete trailer refuses
  // the body.
  const std::string packed = compress(std::string(5000, 'y') + "tail", Packing::Gzip);
  const std::string zlib = compress("abc", Packing::Zlib);
  // Since members may follow each other, bytes after the first one must be gzip again or the body
  // is refused. An empty body is corrupt as well, unlike a packed empty text, which inflates to
  // nothing.
  const struct {
    std::string body;
    ContentEncoding encoding;
  } cases[] = {
      {"", ContentEncoding::Gzip},
      {packed.substr(0, packed.size() / 2), ContentEncoding::Gzip},  // truncated
      {packed.substr(0, packed.size() - 4), ContentEncoding::Gzip},  // trailer cut
      {"plain text, not gzip", ContentEncoding::Gzip},
      {packed + "garbage", ContentEncoding::Gzip},
      {zlib + "x", ContentEncoding::Deflate},
      {packed, ContentEncoding::Deflate},
  };
  for (const auto& c : cases) {
    auto result = decompress(c.body, c.encoding, 1 << 20);
    ASSERT_FALSE(result) << c.body.size();
    // The cap of 1 MiB is far above the 5004 bytes packed here, so the refusal has to name the
    // data and not the size.
    EXPECT_EQ(result.error().kind, DecompressError::Kind::Corrupt) << result.error().text;
  }
}

TEST(Decompress, StopsAtTheCapInsteadOfInflatingABomb) {
  const std::string text(1000, 'z');
  EXPECT_EQ(inflated(compress(text), ContentEncoding::Gzip, 1000), text);
  // The cap itself is still allowed: 1000 bytes pass under a cap of 1000 and are refused under
  // 999.
  auto over = decompress(compress(text), ContentEncoding::Gzip, 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, DecompressError::Kind::TooLarge);

  // 64 MiB of zeros in a body of about 64 KiB: refused at the cap, not
  // after inflating it all.
  const std::string bomb = compress(std::string(64u << 20, '\0'));
  // The packed body must itself be smaller than the cap of 1048576, or the refusal below could
  // come from the size of the input and would prove nothing about the output.
  ASSERT_LT(bomb.size(), 1u << 20);
  auto refused = decompress(bomb, ContentEncoding::Gzip, 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DecompressError::Kind::TooLarge);
  EXPECT_EQ(refused.error().text, "the body decompresses to more than 1048576 bytes");
}

TEST(Decompress, ContentEncodingHeader) {
  const struct {
    const char* header;
    // nullopt is an encoding that is not taken, which differs from Identity, the result for an
    // absent name. A list is refused whole, even when each name in it would be taken alone.
    std::optional<ContentEncoding> encoding;
  } cases[] = {
      {"gzip", ContentEncoding::Gzip},
      {" GZIP ", ContentEncoding::Gzip},
      {"x-gzip", ContentEncoding::Gzip},
      {"deflate", ContentEncoding::Deflate},
      {"identity", ContentEncoding::Identity},
      {"", ContentEncoding::Identity},
      {"br", std::nullopt},
      {"gzip, deflate", std::nullopt},
      {"compress", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(content_encoding(c.header), c.encoding) << c.header;
}

}  // namespace
