/*
 * Splits a body into lines and parses each one by itself, sorting the results into requests and
 * errors that both carry the line number. The media type test is separate: it normalizes a
 * Content-Type value before comparing it.
 */
#include "ingest/formats/ndjson.hpp"

#include <algorithm>
#include <cctype>

namespace varrow::ingest::formats {
namespace {

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

}  // namespace

NdjsonBatch read_ndjson(std::string_view body) {
  NdjsonBatch batch;
  std::size_t number = 0;
  while (!body.empty()) {
    ++number;
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    if (blank(line)) continue;
    const std::size_t bytes = line.size();
    // The blank check has dropped empty lines, so back() has a character to read. `bytes` was
    // taken before this and still counts the CR.
    if (line.back() == '\r') line.remove_suffix(1);
    auto request = LogRequest::from_json(line);
    if (request) {
      batch.requests.push_back(BatchLine{std::move(*request), number, bytes});
    } else {
      batch.errors.push_back(LineError{number, request.error().display()});
    }
  }
  return batch;
}

std::string media_type(std::string_view content_type) {
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && (content_type.front() == ' ' || content_type.front() == '\t')) {
    content_type.remove_prefix(1);
  }
  while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t')) {
    content_type.remove_suffix(1);
  }
  std::string lower(content_type);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool is_ndjson(std::string_view content_type) { return media_type(content_type) == "application/x-ndjson"; }

}  // namespace varrow::ingest::formats
