#pragma once

// The message each instance publishes on the feed's subject for a group of
// records it committed (or a few groups committed close together): which
// instance, the instance's own count of its messages, the id range, and the
// records' direct JSON texts, one a line. The range may hold ids of other
// instances' records; it bounds what the message speaks for, and a record
// missing from it is another instance's or never committed. Followers take
// the texts as they are (no record is read or written again unless a
// client's filter must look at it), and learn from the numbering and the
// ranges which ids a lost message held.
//
//   vf1 <instance, hex> <sequence> <first id> <last id> <count>\n
//   <record>\n            (count lines, ids ascending from first to last)
//
// A count of 0 says that the records did not fit into a message: the ids
// from first to last that the instance stored are read from the database.
//
// Error contract: read_group returns a text that describes the fault for
// anything else; nothing here throws for what a peer sends.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "feed/registry.hpp"
#include "model/result.hpp"

namespace varrow::feed::shared {

struct GroupHeader {
  std::uint64_t instance = 0;  // drawn at random by each process
  std::uint64_t sequence = 0;  // the instance's messages are numbered 1, 2, 3, ...
  std::int64_t first = 0;      // the lowest and highest id the message speaks for
  std::int64_t last = 0;
  std::size_t count = 0;  // records that follow; 0 when they did not fit
};

struct GroupMessage {
  GroupHeader header;
  std::vector<TextRecord> records;  // views into the payload, ascending ids
};

// A record's text larger than this goes in no message: it is read from the
// database (a count of 0).
inline constexpr std::size_t kMaxGroupMessageBytes = 512 * 1024;
// What the header line takes at most.
inline constexpr std::size_t kMaxHeaderBytes = 96;

// Appends the message of `records` (ascending ids; none for a count of 0,
// whose range the header gives).
void write_group(std::string& out, const GroupHeader& header, std::span<const TextRecord> records);

// Reads a message; the records' texts are views into `payload`. Refuses a
// header that does not parse, records that are not one a line, ids out of
// the range or out of order, a range whose ends are not the first and last
// record's, and text that is not UTF-8.
Result<GroupMessage, std::string> read_group(std::string_view payload);

// Only the instance a message comes from, for an instance to skip its own.
std::uint64_t group_instance(std::string_view payload);

// The messages a group takes: consecutive records up to `max_bytes` of text
// each (header included), a record too large for one alone in a message of
// its own that carries only its range.
struct GroupPart {
  std::size_t begin = 0;  // indices into the group's records
  std::size_t end = 0;
  bool omitted = false;  // the records are not in the message
};
std::vector<GroupPart> split_group(std::span<const TextRecord> records, std::size_t max_bytes);

// The messages of records published together (ascending ids, one group or
// several in a row): split as split_group does, numbered on from `sequence`,
// which is left at the last number used.
std::vector<std::string> write_group_messages(std::uint64_t instance, std::uint64_t& sequence,
                                              std::span<const TextRecord> records, std::size_t max_bytes);

// The records of several groups in one run of ascending ids, each id once.
// Groups committed one after the other already follow each other; the sort
// is for groups whose ids interleave.
std::vector<TextRecord> join_groups(std::span<const std::vector<TextRecord>> groups);

}  // namespace varrow::feed::shared
