/*
 * Converts binary libpq results into log records and lists of strings. Column positions, types and
 * formats are checked once per result, and each row is then decoded through those positions, with
 * NULLs, undecodable bytes and invalid UTF-8 turned into errors. Reading stored records is all or
 * nothing, whereas the rows of an insert give one outcome per request. For inserts the metadata is
 * not read from the result but rebuilt from the request, which ties row order to request order.
 */
#include "db/postgres/row.hpp"

#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/postgres/binary.hpp"
#include "db/postgres/stored_json.hpp"
#include "model/text.hpp"

namespace varrow::db::postgres {
namespace {

constexpr int kBinaryFormat = 1;

// An index of -1 marks a column that was not located; RecordColumns::read relies on this to tell
// that the result carries no metadata.
struct Column {
  const char* name = "";
  int index = -1;
  TypeOid type = oid::unspecified;
};

// Plain functions, so that their addresses can serve as the `accepts` argument of find_column.
bool is_int8(TypeOid t) { return t == oid::int8; }
bool is_int2(TypeOid t) { return t == oid::int2; }
bool is_timestamptz(TypeOid t) { return t == oid::timestamptz; }

// The column named exactly `name`. (PQfnumber would also find it, but it
// copies the name for case folding on every call; our names need none.)
int column_index(const PGresult* result, const char* name) {
  const int count = PQnfields(result);
  for (int i = 0; i < count; ++i) {
    const char* field = PQfname(result, i);
    if (field != nullptr && std::strcmp(field, name) == 0) return i;
  }
  return -1;
}

// Checks presence, then type, then format, so that the decoders can later take the bytes on trust
// of their layout. `expected` appears in the message alone; the decision is made by `accepts`.
Result<Column, Error> find_column(const PGresult* result, const char* name, bool (*accepts)(TypeOid),
                                  std::string_view expected) {
  int index = column_index(result, name);
  if (index < 0) return unknown_error(fmt::format("column \"{}\" not found", name));
  TypeOid type = PQftype(result, index);
  if (!accepts(type)) {
    return unknown_error(fmt::format("column \"{}\" has type {}, expected {}", name, type_name(type), expected));
  }
  // The server can send the same type as text or as binary, and the binary decoders would misread
  // the text form.
  if (PQfformat(result, index) != kBinaryFormat) {
    return unknown_error(fmt::format("column \"{}\" is not in binary format", name));
  }
  return Column{name, index, type};
}

// The positions of a record's seven columns in one result, or of six when
// the metadata comes from what was written instead.
class RecordColumns {
 public:
  // Fails on the first column that is missing or unsuitable. The positions hold for the result
  // they were found in, so `read` must be given that same one.
  static Result<RecordColumns, Error> locate(const PGresult* result, bool with_metadata = true) {
    RecordColumns c;
    struct Wanted {
      Column* column;
      const char* name;
      bool (*accepts)(TypeOid);
      std::string_view expected;
    };
    // Each entry points at a member of the local `c`, so the loop fills the object directly.
    const Wanted wanted[] = {
        {&c.id_, "id", is_int8, "int8"},
        {&c.level_, "level", is_int2, "int2"},
        {&c.log_t_, "log_t", is_timestamptz, "timestamptz"},
        {&c.create_t_, "create_t", is_timestamptz, "timestamptz"},
        {&c.app_, "app", is_text_type, "text or varchar"},
        {&c.metadata_, "metadata", is_json_type, "json or jsonb"},
        {&c.msg_, "msg", is_text_type, "text or varchar"},
    };
    for (const auto& w : wanted) {
      // Leaves the index at -1, which makes `read` use the written metadata instead.
      if (w.column == &c.metadata_ && !with_metadata) continue;
      auto found = find_column(result, w.name, w.accepts, w.expected);
      if (!found) return found.error();
      *w.column = *found;
    }
    return c;
  }

  // `written` (of a column of `written_type`) stands for the metadata when
  // the result has none.
  Result<LogRecord, Error> read(const PGresult* result, int row, const nlohmann::json* written = nullptr,
                                TypeOid written_type = oid::jsonb) const {
    Row r{result, row};
    LogRecord record;

    auto id = r.decoded(id_, binary::read_int8);
    if (!id) return id.error();
    record.id = *id;

    auto number = r.decoded(level_, binary::read_int2);
    if (!number) return number.error();
    auto lvl = level_from_stored(*number);
    if (!lvl) return lvl.error();
    record.lvl = *lvl;

    // log_t is the one column that may be NULL; the record then keeps its initial log_t. In the
    // other columns read here, NULL is an error.
    if (!r.is_null(log_t_)) {
      auto log_t = r.decoded(log_t_, binary::read_timestamptz);
      if (!log_t) return log_t.error();
      record.log_t = *log_t;
    }

    auto create_t = r.decoded(create_t_, binary::read_timestamptz);
    if (!create_t) return create_t.error();
    record.create_t = *create_t;

    auto app = r.text(app_);
    if (!app) return app.error();
    // White space around the stored name is removed, so the record's app can differ from the
    // column's raw text.
    record.app = std::string(text::trim_white_space(*app));

    if (metadata_.index < 0) {
      if (written == nullptr) return unknown_error("column \"metadata\" not found");
      // Takes the column type as well as the value, since the record should hold the metadata as
      // that type stores it.
      record.meta = as_stored(*written, written_type);
    } else {
      auto metadata = r.required(metadata_);
      if (!metadata) return metadata.error();
      // The type is passed along because json and jsonb have different binary forms: jsonb puts a
      // version byte before the text.
      auto json_text = binary::read_json_text(metadata_.type, *metadata);
      if (!json_text) return undecodable_error(json_text.error());
      // With exceptions off, a parse failure yields a discarded value, which the next check turns
      // into an ordinary error.
      record.meta = nlohmann::json::parse(json_text->begin(), json_text->end(), nullptr, /*allow_exceptions=*/false);
      if (record.meta.is_discarded()) return undecodable_error("column \"metadata\" holds no valid JSON value");
    }

    auto msg = r.text(msg_);
    if (!msg) return msg.error();
    record.msg = std::string(*msg);
    return record;
  }

 private:
  // Pairs a result with a row number and owns neither data nor result; the views it gives are
  // valid as long as the result is.
  struct Row {
    const PGresult* result;
    int row;

    bool is_null(const Column& c) const { return PQgetisnull(result, row, c.index) != 0; }
    // Does not tell NULL from an empty value, as libpq gives length 0 for both. `required` makes
    // that distinction first.
    std::string_view bytes(const Column& c) const {
      return {PQgetvalue(result, row, c.index), static_cast<std::size_t>(PQgetlength(result, row, c.index))};
    }
    Result<std::string_view, Error> required(const Column& c) const {
      if (is_null(c)) {
        return Result<std::string_view, Error>(boost::system::in_place_error,
                                               unknown_error(fmt::format("unexpected NULL in column \"{}\"", c.name)));
      }
      return bytes(c);
    }
    // The value of a non-NULL column through `decode`, whose failure means
    // bytes that are no value of the column's type.
    template <class T>
    Result<T, Error> decoded(const Column& c, Result<T, std::string> (*decode)(std::string_view)) const {
      auto value = required(c);
      if (!value) return value.error();
      auto decoded_value = decode(*value);
      if (!decoded_value) return undecodable_error(decoded_value.error());
      return std::move(*decoded_value);
    }
    Result<std::string_view, Error> text(const Column& c) const {
      auto value = required(c);
      // An error from `required` skips the UTF-8 check and is returned unchanged below.
      if (value && !text::is_utf8(*value)) {
        return Result<std::string_view, Error>(
            boost::system::in_place_error, undecodable_error(fmt::format("column \"{}\" is not valid UTF-8", c.name)));
      }
      return value;
    }
  };

  Column id_, level_, log_t_, create_t_, app_, metadata_, msg_;
};

}  // namespace

// These numbers are the stored form of the levels, so changing one would alter the meaning of
// existing rows. A value outside 0 to 3, such as 4, gives an error and no fallback level.
Result<Level, Error> level_from_stored(std::int16_t number) {
  switch (number) {
    case 0: return Level::Debug;
    case 1: return Level::Info;
    case 2: return Level::Warning;
    case 3: return Level::Error;
    default: return Error{ErrorKind::UnknownEnumRepr, fmt::format("{} cannot be mapped to Level enum", number)};
  }
}

// One unreadable row fails the whole call, and the records decoded before it are discarded. A
// result without rows gives an empty vector, provided its columns are right.
Result<std::vector<LogRecord>, Error> records_from_result(const PGresult* result) {
  auto columns = RecordColumns::locate(result);
  if (!columns) return columns.error();
  const int rows = PQntuples(result);
  std::vector<LogRecord> records;
  records.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    auto record = columns->read(result, row);
    if (!record) return record.error();
    records.push_back(std::move(*record));
  }
  return records;
}

// Gives exactly one entry per request, in request order. Row i is paired with the metadata of
// request i, so the statement must return its rows in the order of the requests.
std::vector<Result<LogRecord, Error>> inserted_rows_from_result(const PGresult* result,
                                                                std::span<const LogRequest> requests,
                                                                TypeOid meta_type) {
  std::vector<Result<LogRecord, Error>> rows;
  rows.reserve(requests.size());
  const std::size_t returned = static_cast<std::size_t>(PQntuples(result));
  auto columns = RecordColumns::locate(result, /*with_metadata=*/false);
  for (std::size_t row = 0; row < requests.size(); ++row) {
    // A fault in the columns affects every row, so each request receives the same error.
    if (!columns) {
      rows.emplace_back(columns.error());
    } else if (row >= returned) {
      // If 2 rows come back for 3 requests, the first two entries are read normally and the third
      // gets this error.
      rows.emplace_back(
          unknown_error(fmt::format("query returned {} rows for {} requests", returned, requests.size())));
    } else {
      rows.push_back(columns->read(result, static_cast<int>(row), &requests[row].meta, meta_type));
    }
  }
  return rows;
}

// Insists on a single row, because the shared function below would ignore any rows beyond the
// number of requests.
Result<LogRecord, Error> inserted_record_from_result(const PGresult* result, const LogRequest& request,
                                                     TypeOid meta_type) {
  const int rows = PQntuples(result);
  if (rows != 1) return unknown_error(fmt::format("query returned {} rows instead of one", rows));
  // The span holds one request, so the vector has one element and front() is valid. The element is
  // moved into the return value before the temporary vector is destroyed.
  return std::move(inserted_rows_from_result(result, std::span(&request, 1), meta_type).front());
}

// Reads the first column and ignores others. A NULL or invalid UTF-8 in one row fails the whole
// call.
Result<std::vector<std::string>, Error> texts_from_result(const PGresult* result) {
  if (PQnfields(result) < 1) return unknown_error("query returned no column");
  const TypeOid type = PQftype(result, 0);
  // No format check is needed here, since text and varchar have the same bytes in text and binary
  // form.
  if (!is_text_type(type))
    return unknown_error(fmt::format("column 1 has type {}, expected text or varchar", type_name(type)));
  const int rows = PQntuples(result);
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    if (PQgetisnull(result, row, 0)) return unknown_error("unexpected NULL in column 1");
    std::string_view value(PQgetvalue(result, row, 0), static_cast<std::size_t>(PQgetlength(result, row, 0)));
    if (!text::is_utf8(value)) return undecodable_error("column 1 is not valid UTF-8");
    texts.emplace_back(value);
  }
  return texts;
}

}  // namespace varrow::db::postgres
