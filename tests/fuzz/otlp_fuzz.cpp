// The OTLP logs reader, protobuf and JSON, as POST /v1/logs reads a body.
//
// Properties:
// - no input crashes or exhausts the stack (nesting is bounded by each
//   encoding's reader);
// - an accepted export holds only requests the store can take: UTF-8 texts,
//   a meta that is an object, a level of the four;
// - a JSON export that is accepted reads the same after its text is written
//   again by an independent writer.

#include <string>

#include <nlohmann/json.hpp>

#include "ingest/formats/otlp.hpp"
#include "model/text.hpp"
#include "property.hpp"

namespace {

using namespace varrow::ingest::formats;
using varrow::fuzz::broken;

void check(const OtlpBatch& batch, const char* encoding) {
  for (const auto& r : batch.requests) {
    if (!varrow::text::is_utf8(r.app) || !varrow::text::is_utf8(r.msg))
      broken("{}: a text that is not UTF-8", encoding);
    if (!r.meta.is_object()) broken("{}: meta is not an object", encoding);
    if (static_cast<int>(r.lvl) > 3) broken("{}: level {}", encoding, static_cast<int>(r.lvl));
    // The store writes meta as JSON text: it must be writable.
    (void)r.meta.dump();
  }
  if (batch.rejected > 0 && batch.rejection.empty()) broken("{}: records refused without a reason", encoding);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = varrow::fuzz::bytes(data, size);
  const auto received = varrow::DateTime::from_parts(1'800'000'000, 0, 0);
  if (auto batch = read_otlp_protobuf(body, received)) check(*batch, "protobuf");
  auto json = read_otlp_json(body, received);
  if (json) {
    check(*json, "json");
    const auto independent = nlohmann::json::parse(body, nullptr, false);
    if (independent.is_discarded()) broken("an accepted JSON export that an independent reader refuses");
    const std::string again = independent.dump();
    auto reread = read_otlp_json(again, received);
    if (!reread) broken("the export rewritten is refused: {}", reread.error());
    if (reread->requests.size() != json->requests.size() || reread->rejected != json->rejected) {
      broken("the export rewritten reads {} requests, {} refused, instead of {}, {}", reread->requests.size(),
             reread->rejected, json->requests.size(), json->rejected);
    }
  }
  return 0;
}
