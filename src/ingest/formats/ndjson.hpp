#pragma once

// Batches of log requests in one body: one request per line
// (application/x-ndjson), each in either JSON form of a log request.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/log_request.hpp"

namespace varrow::ingest::formats {

struct BatchLine {
  LogRequest request;
  std::size_t line = 0;   // from 1
  std::size_t bytes = 0;  // the line's length as it arrived
};

struct LineError {
  std::size_t line = 0;
  std::string error;  // the JSON reader's text, with its position inside the line
};

struct NdjsonBatch {
  std::vector<BatchLine> requests;  // in the order of their lines
  std::vector<LineError> errors;    // likewise
};

// Reads every line of `body`. Lines end with LF, optionally preceded by CR;
// the last needs none. A line holding nothing but white space is no request
// and no error. Never fails as a whole: a line that is no log request is
// reported alone and the others are read on.
NdjsonBatch read_ndjson(std::string_view body);

// True for the media type of a batch, "application/x-ndjson", with any
// parameters and in any case.
bool is_ndjson(std::string_view content_type);

// The media type of a Content-Type value: the text before any ";", without
// surrounding white space, lower case.
std::string media_type(std::string_view content_type);

}  // namespace varrow::ingest::formats
