#pragma once

// OTLP logs (OpenTelemetry's protocol), as POST /v1/logs receives them in
// its protobuf or its JSON encoding, mapped onto log requests:
//
//   lvl    severity_number: TRACE, DEBUG 0; INFO 1; WARN 2; ERROR, FATAL 3;
//          unset (or out of range): from severity_text, else 1
//   app    the resource's service.name; "unknown_service" when it has none
//   log_t  time_unix_nano, else observed_time_unix_nano, else the time of
//          receipt; UTC
//   msg    a string body as it is; any other body as its JSON text
//   meta   {"attributes": {...}, "resource": {...}, "scope": "...",
//           "trace_id": "hex", "span_id": "hex", "severity_text": "...",
//           "event_name": "..."}, each member only when the record has it;
//          attribute values as JSON (bytes as base64 text, a non-finite
//          double as the text "NaN", "Infinity" or "-Infinity")

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/date_time.hpp"
#include "model/log_request.hpp"
#include "model/result.hpp"

namespace varrow::ingest::formats {

inline constexpr std::string_view kUnknownService = "unknown_service";

struct OtlpBatch {
  std::vector<LogRequest> requests;  // in the order of the records
  // Records that could not be taken (a trace id of the wrong length, a text
  // that is not UTF-8, a member of the wrong type) and why, for the answer's
  // partial success.
  std::size_t rejected = 0;
  std::string rejection;  // the first reason, with the count of the others
};

// The whole body. An error (the text for the client) when the body is not an
// ExportLogsServiceRequest at all: not decodable, or its containers of the
// wrong type. `received` stands in for a record that carries no time.
Result<OtlpBatch, std::string> read_otlp_protobuf(std::string_view body, DateTime received);
Result<OtlpBatch, std::string> read_otlp_json(std::string_view body, DateTime received);

// The ExportLogsServiceResponse of an export, and the Status of a refused one.
std::string otlp_protobuf_response(std::size_t rejected, std::string_view message);
std::string otlp_json_response(std::size_t rejected, std::string_view message);
std::string otlp_protobuf_status(int code, std::string_view message);
std::string otlp_json_status(int code, std::string_view message);

// severity_number, severity_text -> level, per the table above.
Level otlp_level(std::int64_t severity_number, std::string_view severity_text);

}  // namespace varrow::ingest::formats
