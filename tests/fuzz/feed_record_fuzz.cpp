// The readers of what another instance publishes on the shared feed: anyone
// allowed to publish on the subject can send it anything. The same input goes
// to the reader of a group message and to the reader of one record.
//
// Properties of a group message:
// - a failure has a description;
// - an accepted message's records have ids rising within its range, from its
//   first to its last, and texts that are lines of the input;
// - written again it reads to the same header and records.
//
// Properties of a record:
// - a failure has a description;
// - an accepted record holds what the store could have given: a positive id
//   and a level from 0 to 3;
// - an accepted record written in the direct form reads again to the same
//   members, and writing that again gives the same text.

#include <string>

#include "feed/shared/group_message.hpp"
#include "feed/shared/record_reader.hpp"
#include "model/log_record.hpp"
#include "property.hpp"

namespace {

using varrow::fuzz::broken;

}  // namespace

namespace {

void check_group(std::string_view input) {
  using varrow::feed::shared::read_group;
  auto group = read_group(input);
  if (!group) {
    if (group.error().empty()) broken("group failure without a description");
    return;
  }
  const auto& header = group->header;
  if (header.count != group->records.size()) broken("count {} for {} records", header.count, group->records.size());
  std::int64_t previous = header.first - 1;
  for (const auto& record : group->records) {
    if (record.id <= previous || record.id > header.last) broken("id {} out of order or range", record.id);
    previous = record.id;
    if (record.text.data() < input.data() || record.text.data() + record.text.size() > input.data() + input.size()) {
      broken("record {} is not a view of the input", record.id);
    }
  }
  if (!group->records.empty() &&
      (group->records.front().id != header.first || group->records.back().id != header.last)) {
    broken("range {}..{} is not the records'", header.first, header.last);
  }
  std::string again;
  varrow::feed::shared::write_group(again, header, group->records);
  auto reread = read_group(again);
  if (!reread) broken("written again it fails: {}", reread.error());
  if (reread->header.instance != header.instance || reread->header.sequence != header.sequence ||
      reread->header.first != header.first || reread->header.last != header.last ||
      reread->records.size() != group->records.size()) {
    broken("written again it reads to another header");
  }
  for (std::size_t i = 0; i < group->records.size(); ++i) {
    if (reread->records[i].id != group->records[i].id || reread->records[i].text != group->records[i].text) {
      broken("written again record {} differs", i);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = varrow::fuzz::bytes(data, size);
  check_group(input);
  auto record = varrow::feed::shared::read_direct_record(input);
  if (!record) {
    if (record.error().empty()) broken("failure without a description");
    return 0;
  }
  if (record->id <= 0) broken("id {} accepted", record->id);
  if (static_cast<int>(record->lvl) > 3) broken("level {} accepted", static_cast<int>(record->lvl));

  std::string text;
  record->write_json(text);
  auto again = varrow::feed::shared::read_direct_record(text);
  if (!again) broken("written back as {} it fails: {}", text, again.error());
  if (again->id != record->id || again->lvl != record->lvl || again->app != record->app || again->msg != record->msg ||
      again->log_t.has_value() != record->log_t.has_value() ||
      (record->log_t && again->log_t->to_rfc3339() != record->log_t->to_rfc3339()) ||
      again->create_t.to_rfc3339() != record->create_t.to_rfc3339()) {
    broken("written back as {} it reads to other members", text);
  }
  std::string text_again;
  again->write_json(text_again);
  if (text_again != text) broken("written as {}, then as {}", text, text_again);
  return 0;
}
