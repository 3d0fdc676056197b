/*
 * Turns records into the text messages that instances exchange, and reads such messages back.
 * Outgoing, write_group_messages lets split_group cut the records by size, numbers each part and
 * has write_group lay out a header line and one record a line. Incoming, read_group parses the
 * header, then walks the body, checking each id against the header's range. The record texts are
 * views throughout, so the payload or the records' owner must outlive them. The running sequence
 * number belongs to the caller; no state is kept here.
 */
#include "feed/shared/group_message.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "model/text.hpp"

namespace varrow::feed::shared {
namespace {

constexpr std::string_view kMagic = "vf1 ";
// The id every record's text begins with, as LogRecord::write_json writes it.
constexpr std::string_view kIdPrefix = "{\"id\":";

Result<GroupMessage, std::string> failure(std::string text) {
  return Result<GroupMessage, std::string>(boost::system::in_place_error, std::move(text));
}

// The next space- or end-delimited field of the header, moved past.
std::string_view next_field(std::string_view& rest) {
  // Without a space the whole rest is the field and nothing remains, so a missing later field
  // comes out empty and read_number refuses it.
  const auto space = rest.find(' ');
  std::string_view field = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  return field;
}

template <class Number>
bool read_number(std::string_view field, Number& out, int base = 10) {
  // Twenty digits are enough for the largest unsigned 64-bit number in decimal; from_chars reports
  // a value that does not fit the type.
  if (field.empty() || field.size() > 20) return false;
  const char* end = field.data() + field.size();
  const auto [ptr, ec] = std::from_chars(field.data(), end, out, base);
  // The whole field must be used up: "12x" parses as 12 but stops before the x, and is refused.
  return ec == std::errc{} && ptr == end;
}

bool read_header(std::string_view line, GroupHeader& header) {
  if (!line.starts_with(kMagic)) return false;
  std::string_view rest = line.substr(kMagic.size());
  const std::string_view instance = next_field(rest);
  // Sixteen hex digits are the full 64 bits.
  if (instance.size() > 16 || !read_number(instance, header.instance, 16)) return false;
  if (!read_number(next_field(rest), header.sequence) || header.sequence == 0) return false;
  if (!read_number(next_field(rest), header.first) || header.first <= 0) return false;
  if (!read_number(next_field(rest), header.last) || header.last < header.first) return false;
  if (!read_number(next_field(rest), header.count)) return false;
  // Something left after the count, such as a sixth field, refuses the header.
  return rest.empty();
}

// The id at the front of a record's text: `{"id":` and digits, then a comma.
bool read_record_id(std::string_view text, std::int64_t& id) {
  // The closing brace guarantees a character after the prefix, so the first one can be looked at
  // below even when no digits follow.
  if (!text.starts_with(kIdPrefix) || !text.ends_with('}')) return false;
  const char* first = text.data() + kIdPrefix.size();
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, end, id);
  // A leading minus or zero is refused, which leaves only positive ids in their one plain
  // spelling: 42 passes, 042 and 0 do not.
  return ec == std::errc{} && ptr != first && ptr != end && *ptr == ',' && *first != '-' && *first != '0';
}

}  // namespace

void write_group(std::string& out, const GroupHeader& header, std::span<const TextRecord> records) {
  // The count written is the number of records passed, not header.count, so an empty span is what
  // makes a message that carries only its range.
  fmt::format_to(std::back_inserter(out), "{}{:x} {} {} {} {}\n", kMagic, header.instance, header.sequence,
                 header.first, header.last, records.size());
  for (const TextRecord& record : records) {
    out.append(record.text);
    out.push_back('\n');
  }
}

Result<GroupMessage, std::string> read_group(std::string_view payload) {
  const auto header_end = payload.find('\n');
  if (header_end == std::string_view::npos || header_end > kMaxHeaderBytes) return failure("no header line");
  GroupMessage message;
  if (!read_header(payload.substr(0, header_end), message.header)) return failure("the header does not read");
  const GroupHeader& header = message.header;
  std::string_view body = payload.substr(header_end + 1);
  // Every record takes more than the prefix of its id and a line break.
  if (header.count > body.size() / (kIdPrefix.size() + 3)) return failure("the count does not match the records");
  if (!text::is_utf8(body)) return failure("the records are not UTF-8");
  // The count came from a peer, but the check above ties it to the payload: a body of 90 bytes
  // allows at most 90 / (6 + 3) = 10 records, so this cannot reserve more than the message could
  // hold.
  message.records.reserve(header.count);
  // One below the range, so the first id passes the ascending check. For a range 5 to 9 with ids
  // 5, 7, 9 it goes 4, 5, 7, 9; a repeated 7 would be refused.
  std::int64_t previous = header.first - 1;
  for (std::size_t i = 0; i < header.count; ++i) {
    const auto line_end = body.find('\n');
    if (line_end == std::string_view::npos) return failure("fewer records than the count");
    const std::string_view text = body.substr(0, line_end);
    body.remove_prefix(line_end + 1);
    std::int64_t id = 0;
    if (!read_record_id(text, id)) return failure(fmt::format("record {} has no id where it begins", i + 1));
    if (id <= previous || id > header.last) return failure(fmt::format("id {} is out of order or range", id));
    if (i == 0 && id != header.first) return failure("the first id is not the range's");
    previous = id;
    message.records.push_back(TextRecord{id, text, nullptr});
  }
  if (!body.empty()) return failure("more than the count of records");
  // With a count of 0 there is no last record to compare, and the range stands alone.
  if (header.count > 0 && previous != header.last) return failure("the last id is not the range's");
  return message;
}

std::uint64_t group_instance(std::string_view payload) {
  if (!payload.starts_with(kMagic)) return 0;
  // Looks only at room for sixteen hex digits and the space after them, so the rest of the payload
  // is not scanned. A payload that does not read gives 0.
  std::string_view rest = payload.substr(kMagic.size(), 16 + 1);
  std::uint64_t instance = 0;
  if (!read_number(next_field(rest), instance, 16)) return 0;
  return instance;
}

std::vector<GroupPart> split_group(std::span<const TextRecord> records, std::size_t max_bytes) {
  std::vector<GroupPart> parts;
  // Guards the unsigned subtraction against wrapping. With no room, every record becomes an
  // omitted part of its own.
  const std::size_t room = max_bytes > kMaxHeaderBytes ? max_bytes - kMaxHeaderBytes : 0;
  std::size_t i = 0;
  while (i < records.size()) {
    if (records[i].text.size() + 1 > room) {
      parts.push_back(GroupPart{i, i + 1, true});
      ++i;
      continue;
    }
    GroupPart part{i, i, false};
    std::size_t bytes = 0;
    // Fills greedily, counting each line break. With room for 100 bytes, texts of 39 and 59 take
    // 40 + 60 and fill the part; a following text of 30 starts the next. The check above ensures
    // that the first record fits, so each round moves forward.
    while (part.end < records.size() && bytes + records[part.end].text.size() + 1 <= room) {
      bytes += records[part.end].text.size() + 1;
      ++part.end;
    }
    parts.push_back(part);
    i = part.end;
  }
  return parts;
}

std::vector<std::string> write_group_messages(std::uint64_t instance, std::uint64_t& sequence,
                                              std::span<const TextRecord> records, std::size_t max_bytes) {
  std::vector<std::string> messages;
  for (const GroupPart& part : split_group(records, max_bytes)) {
    const auto of_part = records.subspan(part.begin, part.end - part.begin);
    // Omitted parts use up a number too, so the numbering shows no gap for them. Entering with 7
    // and three parts gives 8, 9, 10 and leaves 10. Each part has at least one record, which front
    // and back need.
    const GroupHeader header{instance, ++sequence, of_part.front().id, of_part.back().id, 0};
    std::string& message = messages.emplace_back();
    if (part.omitted) {
      write_group(message, header, {});
      continue;
    }
    std::size_t bytes = kMaxHeaderBytes;
    for (const TextRecord& record : of_part) bytes += record.text.size() + 1;
    message.reserve(bytes);
    write_group(message, header, of_part);
  }
  return messages;
}

std::vector<TextRecord> join_groups(std::span<const std::vector<TextRecord>> groups) {
  std::size_t count = 0;
  for (const auto& group : groups) count += group.size();
  std::vector<TextRecord> joined;
  joined.reserve(count);
  bool ascending = true;
  for (const auto& group : groups) {
    // Only the borders between groups are compared; the order inside each group is the caller's to
    // keep. Empty groups are passed over.
    if (!group.empty() && !joined.empty() && group.front().id <= joined.back().id) ascending = false;
    joined.insert(joined.end(), group.begin(), group.end());
  }
  if (ascending) return joined;
  auto by_id = [](const TextRecord& a, const TextRecord& b) { return a.id < b.id; };
  // Equal ids end up side by side, with the earlier group's copy first, and that one survives the
  // erase: 4, 7 and 5, 7 become 4, 5, 7.
  std::stable_sort(joined.begin(), joined.end(), by_id);
  joined.erase(
      std::unique(joined.begin(), joined.end(), [](const TextRecord& a, const TextRecord& b) { return a.id == b.id; }),
      joined.end());
  return joined;
}

}  // namespace varrow::feed::shared
