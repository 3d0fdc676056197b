#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "ingest/http/routes.hpp"

namespace varrow::ingest::http {

inline constexpr std::string_view kProtobufType = "application/x-protobuf";

// POST "/v1/logs": OTLP logs over HTTP, a protobuf (application/x-protobuf)
// or JSON (application/json) ExportLogsServiceRequest, compressed or not.
// Every record that maps onto a log request is queued, the export charged
// against the backlog as a whole. Answers, in the request's encoding:
//   200  an ExportLogsServiceResponse; partial_success counts the records
//        that were refused (and, with ack `stored`, those that could not be
//        stored) with the first reason
//   400  a Status for a body that is no ExportLogsServiceRequest (413, 415
//        likewise for a body too large once inflated or of an unknown
//        encoding or type)
//   429  the backlog is full; 503 the service is stopping: both with
//        "Retry-After: 1", nothing queued, so that the exporter retries
// With ack `stored`, 200 waits for the rows; an export still queued when
// ack_timeout passes is answered 200 too, since a retry would store it twice.
boost::asio::awaitable<varrow::http::Reply> handle_otlp_logs(varrow::http::Request& request, const State& state);

}  // namespace varrow::ingest::http
