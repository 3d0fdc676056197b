// The syslog reader (RFC 5424, RFC 3164, raw text) and the TCP framer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/formats/syslog.hpp"
#include "support/records.hpp"

using nlohmann::json;
using varrow::DateTime;
using varrow::Level;
using namespace varrow::ingest::formats;

namespace {

using varrow::testing::at;

// 2026-12-17T01:21:15Z
const SyslogContext kContext{DateTime::from_parts(1'797'470'475, 0, 0), 0};

TEST(SyslogReader, Rfc5424) {
  // Priority 165 is 20 * 8 + 5: facility local4, severity 5. The byte order mark before the text
  // must not reach the message. It stands in a literal of its own because the "A" after it is a
  // hex digit and would be read as part of the escape \xBF.
  auto full = read_syslog(
      "<165>1 2026-12-17T01:21:15.311936+02:00 host.example app 1234 ID47 "
      "[exampleSDID@32473 iut=\"3\" eventSource=\"App\\\"lic\\]a\\\\tion\"][timeQuality tzKnown=\"1\"] "
      "\xEF\xBB\xBF"
      "An application event",
      kContext);
  EXPECT_TRUE(full.parsed);
  EXPECT_EQ(full.request.lvl, Level::Info);  // severity 5
  EXPECT_EQ(full.request.app, "app");
  EXPECT_EQ(full.request.msg, "An application event");
  EXPECT_EQ(full.request.log_t, at("2026-12-17T01:21:15.311936+02:00"));
  // Inside quoted values the escapes for the quote, the bracket and the backslash are undone. The
  // escaped "]" must not end the element early.
  EXPECT_EQ(full.request.meta, json::parse(R"({"facility":"local4","severity":5,"hostname":"host.example",
    "procid":"1234","msgid":"ID47","structured_data":{"exampleSDID@32473":{"iut":"3","eventSource":"App\"lic]a\\tion"},
    "timeQuality":{"tzKnown":"1"}}})"));

  // Nil values: the time of receipt, the stated app, no message.
  auto nil = read_syslog("<15>1 - - - - - -", kContext);
  EXPECT_TRUE(nil.parsed);
  EXPECT_EQ(nil.request.app, std::string(kSyslogApp));
  EXPECT_EQ(nil.request.log_t, kContext.received);
  EXPECT_EQ(nil.request.msg, "");
  EXPECT_EQ(nil.request.lvl, Level::Debug);
  // Fields given as "-" leave no key behind, so only the two parts of the priority remain: 15 is 1
  // * 8 + 7.
  EXPECT_EQ(nil.request.meta, json::parse(R"({"facility":"user","severity":7})"));
}

TEST(SyslogReader, Rfc3164TakesTheYearAndTheConfiguredZone) {
  SyslogContext plus_two = kContext;
  // An RFC 3164 time names neither year nor zone. The year comes from the time of receipt and the
  // offset from this setting.
  plus_two.rfc3164_offset_seconds = 7200;
  auto m = read_syslog("<12>Dec 17 01:21:17 host app[321]: disk full", plus_two);
  EXPECT_TRUE(m.parsed);
  EXPECT_EQ(m.request.lvl, Level::Warning);
  EXPECT_EQ(m.request.app, "app");
  EXPECT_EQ(m.request.msg, "disk full");
  EXPECT_EQ(m.request.log_t, at("2026-12-17T01:21:17+02:00"));
  EXPECT_EQ(m.request.log_t.offset_seconds(), 7200);
  EXPECT_EQ(m.request.meta, json::parse(R"({"facility":"user","severity":4,"hostname":"host","procid":"321"})"));

  // Read in early January, a late December time is last year's.
  SyslogContext january = kContext;
  january.received = at("2027-01-02T00:00:00Z");
  // Read as 2027, the last of December would lie almost a year after the receipt on 2 January, so
  // the year before is taken. The next line stays in 2027, as it lies just behind the receipt.
  EXPECT_EQ(read_syslog("<13>Dec 31 23:59:59 h t: x", january).request.log_t, at("2026-12-31T23:59:59Z"));
  EXPECT_EQ(read_syslog("<13>Jan  1 00:00:01 h t: x", january).request.log_t, at("2027-01-01T00:00:01Z"));

  // No hostname before the tag; no tag at all.
  auto no_host = read_syslog("<13>Dec 17 01:21:17 cron: job done", kContext);
  // The first word after the time ends in a colon, which makes it the tag and not a hostname.
  EXPECT_EQ(no_host.request.app, "cron");
  EXPECT_EQ(no_host.request.msg, "job done");
  EXPECT_FALSE(no_host.request.meta.contains("hostname"));
  // No word here ends in a colon: the first is taken as the hostname, and the rest is the message.
  auto no_tag = read_syslog("<13>Dec 17 01:21:17 router link 3 down", kContext);
  EXPECT_EQ(no_tag.request.app, std::string(kSyslogApp));
  EXPECT_EQ(no_tag.request.msg, "link 3 down");
  EXPECT_EQ(no_tag.request.meta.at("hostname"), "router");
}

TEST(SyslogReader, SeverityToLevel) {
  const Level expected[8] = {Level::Error,   Level::Error, Level::Error, Level::Error,
                             Level::Warning, Level::Info,  Level::Info,  Level::Debug};
  for (int severity = 0; severity < 8; ++severity) {
    // Adding 8 puts the message under facility 1, so the priorities run from 8 to 15 and the
    // severity is what remains after dividing by 8.
    const std::string message = "<" + std::to_string(8 + severity) + ">1 - - app - - - text";
    EXPECT_EQ(read_syslog(message, kContext).request.lvl, expected[severity]) << severity;
  }
}

TEST(SyslogReader, WhatFollowsNeitherRfcIsKeptRawUnderTheStatedApp) {
  // The largest priority is 23 * 8 + 7 = 191. The signed and zero-padded ones would pass a lenient
  // number parser, so they must be refused by their form. The last case starts with a zero byte
  // and needs its length stated.
  const std::string cases[] = {
      "no priority at all",
      "<192>1 - - - - - - over the largest priority",
      "<013>Dec 17 01:21:17 h t: leading zero",
      "<-12>Dec 17 01:21:16 h t: a negative priority",
      "<+9>Dec 17 01:21:16 h t: a signed priority",
      "<13>1 yesterday host app - - - bad time",
      "<13>1 2026-12-17T01:21:15Z host app - - [unclosed x=\"1\" text",
      "<13>Dec 32 01:21:17 h t: no such day",
      "<13>",
      std::string("\x00\x01\xff<13>", 7),
  };
  for (const auto& message : cases) {
    auto m = read_syslog(message, kContext);
    EXPECT_FALSE(m.parsed) << message;
    EXPECT_EQ(m.request.app, std::string(kSyslogApp));
    EXPECT_EQ(m.request.lvl, Level::Info);
    EXPECT_EQ(m.request.log_t, kContext.received);
    // Nothing from a half-read message is kept: the case with the bad time names a host, yet meta
    // holds only the mark.
    EXPECT_EQ(m.request.meta, json::parse(R"({"unparsed":true})"));
  }
  // Bytes the table cannot hold become U+FFFD, in raw text and in messages alike.
  EXPECT_EQ(read_syslog(std::string("\x00\x01\xff<13>", 7), kContext).request.msg, "\uFFFD\x01\uFFFD<13>");
  // C3 announces a second byte that does not follow. It is replaced alone, and the space after it
  // survives; E9 at the end is cut short in the same way.
  EXPECT_EQ(read_syslog("<13>1 - - app - - - caf\xC3 \xE9", kContext).request.msg, "caf\uFFFD \uFFFD");
}

// Collects the frames that are complete by now and leaves an unfinished one in the framer. An
// oversized frame shows up as a marker in its place, so its position is checked too.
std::vector<std::string> frames(SyslogFramer& framer) {
  std::vector<std::string> out;
  while (auto frame = framer.next()) out.push_back(frame->oversized ? "<dropped>" : frame->message);
  return out;
}

TEST(SyslogFramer, OctetCountingAndLinesInOneStreamFedByteByByte) {
  const std::string stream =
      "12 <13>1 - - a\n"    // octet-counted, holding a LF
      "<13>line one\r\n"    // LF framing, CR dropped
      "\n"                  // between frames: skipped
      "5 <13>x"             // octet-counted, no trailer
      "42-is the answer\n"  // digits without a count's space: a line
      "<13>last";
  SyslogFramer framer(1024);
  std::vector<std::string> got;
  // Feeding single bytes makes the framer carry its state across every possible cut, inside a
  // count as well as between CR and LF.
  for (char c : stream) {
    framer.feed(std::string_view(&c, 1));
    for (auto& f : frames(framer)) got.push_back(f);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"<13>1 - - a\n", "<13>line one", "<13>x", "42-is the answer"}));
  // The last line has no LF, so next() cannot know that it is complete; only the end of the stream
  // settles that, and rest() then hands it out.
  auto rest = framer.rest();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->message, "<13>last");
  EXPECT_FALSE(framer.broken());
}

TEST(SyslogFramer, OversizedLinesAreDroppedAndLyingCountsEndTheStream) {
  SyslogFramer lines(16);
  lines.feed("<13>short\n" + std::string(40, 'x'));
  // The line of 40 bytes is reported as dropped as soon as it passes the limit of 16, before its
  // LF has come.
  EXPECT_EQ(frames(lines), (std::vector<std::string>{"<13>short", "<dropped>"}));
  lines.feed(std::string(1 << 20, 'y'));  // still the same line: nothing more
  EXPECT_TRUE(frames(lines).empty());
  // More than 1 MiB of this line has been fed by now, so a framer that kept it all would exceed
  // this bound.
  EXPECT_LE(lines.buffered(), 1u << 20);
  // The LF ends the dropped line without reporting it a second time, and the next line is read
  // normally.
  lines.feed("\n<13>after\n");
  EXPECT_EQ(frames(lines), std::vector<std::string>{"<13>after"});

  // A count past the largest message: the stream cannot be followed.
  SyslogFramer counted(16);
  // A line that is too long can be skipped up to its LF, but after a count that is not followed
  // nothing marks the next start. So the framer reports one dropped frame and gives no more.
  counted.feed("99999999 <13>x");
  EXPECT_EQ(frames(counted), std::vector<std::string>{"<dropped>"});
  EXPECT_TRUE(counted.broken());
  EXPECT_FALSE(counted.next());

  // A count shorter than its message: the rest reads as the next frame.
  SyslogFramer short_count(1024);
  // The count 4 covers just "<13>". What is left, "abc" and an LF, does not start with a digit and
  // is read as a line.
  short_count.feed("4 <13>abc\n");
  EXPECT_EQ(frames(short_count), (std::vector<std::string>{"<13>", "abc"}));
  // A count never met is no message at the end of the stream.
  short_count.feed("9 <13>");
  // Four of the nine promised bytes have come. Unlike a last line without LF, this is known to be
  // incomplete, so rest() gives nothing either.
  EXPECT_TRUE(frames(short_count).empty());
  EXPECT_FALSE(short_count.rest());
}

}  // namespace
