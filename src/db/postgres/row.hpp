#pragma once

// Construction of LogRecords from result rows of a query over log_records.
// Results must be in binary format. Columns are found by name, so their order
// is free and further columns are ignored; each column's type is checked once
// per result, before any row is read.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "db/error.hpp"
#include "db/postgres/binary.hpp"
#include "model/log_record.hpp"
#include "model/log_request.hpp"
#include "model/result.hpp"

namespace varrow::db::postgres {

// A stored level number as a Level: 0 to 3, else kind UnknownEnumRepr with
// "<n> cannot be mapped to Level enum".
Result<Level, Error> level_from_stored(std::int16_t number);

// Every row of `result` as a record, in the result's order. One row that
// cannot become a record fails the whole call: a missing column, a column of
// another type or a NULL where none is allowed is kind Unknown; undecodable
// bytes are StorageDataParsingError; a level outside 0..3 is UnknownEnumRepr.
Result<std::vector<LogRecord>, Error> records_from_result(const PGresult* result);

// The rows of an insert that returns every column of the record but
// metadata, in the order of `requests`: each record's meta is its request's
// as a metadata column of `meta_type` gives it back (as_stored). Exactly one
// row per request: one row that cannot become a record fails only itself,
// missing rows are failures and surplus rows are not read.
std::vector<Result<LogRecord, Error>> inserted_rows_from_result(const PGresult* result,
                                                                std::span<const LogRequest> requests,
                                                                TypeOid meta_type);

// The one row of such an insert of `request`; any other row count is a failure.
Result<LogRecord, Error> inserted_record_from_result(const PGresult* result, const LogRequest& request,
                                                     TypeOid meta_type);

// The first column of every row as text, unchanged.
Result<std::vector<std::string>, Error> texts_from_result(const PGresult* result);

}  // namespace varrow::db::postgres
