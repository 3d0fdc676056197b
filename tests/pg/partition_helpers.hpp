#pragma once

// Shared by the tests of the table partitioned by day.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

#include "db/postgres/connection.hpp"
#include "db/postgres/day_partitions.hpp"
#include "db/postgres/retention.hpp"
#include "support/async.hpp"
#include "support/pg_fixture.hpp"

namespace varrow::testing {

inline std::string partitioned_schema_text() {
  const std::string path = std::string(VARROW_SOURCE_DIR) + "/sql/partitioned-schema.sql";
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A database of its own holding the partitioned table, with only its default
// partition.
struct PartitionedDatabase : PgDatabase {
  PartitionedDatabase() : PgDatabase(Schema::Empty) { execute(partitioned_schema_text()); }
};

// Today in UTC by the server's clock, which is what the service goes by.
inline std::chrono::sys_days server_today(const PgDatabase& db) {
  const auto days = std::stoll(db.query_value("SELECT floor(extract(epoch FROM now()) / 86400)::int8").value());
  return std::chrono::sys_days(std::chrono::days(days));
}

// The first instant of `day` as text PostgreSQL reads: "2026-12-17 00:00+00".
inline std::string utc_midnight(std::chrono::sys_days day) {
  const std::chrono::year_month_day date(day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u 00:00+00", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// The names of log_records' partitions.
inline std::set<std::string> partition_names(const PgDatabase& db) {
  const auto joined = db.query_value(
      "SELECT string_agg(inhrelid::regclass::text, ',') FROM pg_inherits "
      "WHERE inhparent = 'log_records'::regclass");
  std::set<std::string> names;
  if (!joined) return names;
  std::stringstream stream(*joined);
  for (std::string name; std::getline(stream, name, ',');) names.insert(name);
  return names;
}

// Creates `day`'s partition the way the service does.
inline void create_partition(boost::asio::io_context& context, db::postgres::Connection& connection,
                             std::chrono::sys_days day) {
  auto created = run_until_done(context, db::postgres::create_day_partition(connection, day));
  if (!created) throw std::runtime_error("cannot create a partition: " + created.error().message);
  if (!*created) throw std::runtime_error("the partition to create was there already");
}

}  // namespace varrow::testing
