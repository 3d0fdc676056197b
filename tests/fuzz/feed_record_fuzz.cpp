// The reader of records that another instance publishes on the shared feed:
// anyone allowed to publish on the subject can send it anything.
//
// Properties:
// - a failure has a description;
// - an accepted record holds what the store could have given: a positive id
//   and a level from 0 to 3;
// - an accepted record written in the direct form reads again to the same
//   members, and writing that again gives the same text.

#include <string>

#include "feed/shared/record_reader.hpp"
#include "model/log_record.hpp"
#include "property.hpp"

namespace {

using varrow::fuzz::broken;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = varrow::fuzz::bytes(data, size);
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
  if (again->id != record->id || again->lvl != record->lvl || again->app != record->app ||
      again->msg != record->msg || again->log_t.has_value() != record->log_t.has_value() ||
      (record->log_t && again->log_t->to_rfc3339() != record->log_t->to_rfc3339()) ||
      again->create_t.to_rfc3339() != record->create_t.to_rfc3339()) {
    broken("written back as {} it reads to other members", text);
  }
  std::string text_again;
  again->write_json(text_again);
  if (text_again != text) broken("written as {}, then as {}", text, text_again);
  return 0;
}
