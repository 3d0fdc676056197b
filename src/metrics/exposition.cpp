/*
 * Renders the service's counters, gauges and histograms as Prometheus text. render_service_metrics
 * drives one local ExpositionWriter, which appends to a single string: family opens a family, and
 * the samples that follow must belong to it, as the writer does not check the order. Values are
 * read while their lines are written, so a scrape under load mixes slightly different moments. The
 * only state held here between scrapes is the access source, a callback behind a mutex that adds
 * families of its own.
 */
#include "metrics/exposition.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "metrics/process.hpp"
#include "metrics/readiness.hpp"
#include "metrics/service.hpp"

namespace varrow::metrics {
namespace {

// Works one character at a time, so a backslash it adds is never escaped again. With quotes set,
// a"b becomes a\"b; help texts pass false, since they stand outside quotes and keep theirs bare.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Whole values between -1e15 and 1e15 are printed through an integer, so 5.0 gives "5"; a fraction
// such as 0.25 gets the shortest text that reads back as the same double.
std::string number_text(double value) {
  if (value == static_cast<double>(static_cast<std::int64_t>(value)) && value < 1e15 && value > -1e15) {
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return fmt::format("{}", value);
}

std::mutex access_source_mutex;
std::function<void(ExpositionWriter&)> access_source;

}  // namespace

void set_access_source(std::function<void(ExpositionWriter&)> source) {
  // Waits for a scrape that is still running the old source, so once this returns the old one is
  // no longer called.
  std::lock_guard lock(access_source_mutex);
  access_source = std::move(source);
}

void ExpositionWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(text_), "# HELP {} ", name);
  append_escaped(text_, help, false);
  fmt::format_to(std::back_inserter(text_), "\n# TYPE {} {}\n", name, type);
}

void ExpositionWriter::series(std::string_view name, Labels labels) {
  text_ += name;
  // A series without labels is the bare name, with no empty braces.
  if (labels.size() == 0) return;
  text_ += '{';
  bool first = true;
  for (const auto& [label, value] : labels) {
    if (!first) text_ += ',';
    first = false;
    text_ += label;
    text_ += "=\"";
    append_escaped(text_, value, true);
    text_ += '"';
  }
  text_ += '}';
}

void ExpositionWriter::sample(std::string_view name, Labels labels, double value) {
  series(name, labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", number_text(value));
}

// Integers have overloads of their own because a double holds every whole number exactly only up
// to 2^53; a larger byte count could lose its last digits.
void ExpositionWriter::sample(std::string_view name, Labels labels, std::uint64_t value) {
  series(name, labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void ExpositionWriter::sample(std::string_view name, Labels labels, std::int64_t value) {
  series(name, labels);
  fmt::format_to(std::back_inserter(text_), " {}\n", value);
}

void ExpositionWriter::histogram(std::string_view name, std::string_view help, const Histogram& histogram) {
  family(name, "histogram", help);
  // One snapshot feeds all the lines below, so the "+Inf" bucket and _count are equal even while
  // other threads observe. The buckets are already cumulative: with bounds 1 and 5 and bucket
  // counts 2, 3 and 1, the lines read 2, 5 and, for "+Inf", 6.
  const auto snapshot = histogram.snapshot();
  const std::string bucket = fmt::format("{}_bucket", name);
  for (std::size_t i = 0; i < snapshot.bounds.size(); ++i) {
    const std::string bound = number_text(snapshot.bounds[i]);
    sample(bucket, {{"le", bound}}, snapshot.cumulative[i]);
  }
  sample(bucket, {{"le", "+Inf"}}, snapshot.count());
  sample(fmt::format("{}_sum", name), {}, snapshot.sum);
  sample(fmt::format("{}_count", name), {}, snapshot.count());
}

std::string render_service_metrics() {
  const ServiceMetrics& m = service();
  ExpositionWriter out;

  // Collected once because the format wants all lines of a family together: each family below
  // loops over the adapters. Only views and addresses are kept, so the names and scopes must
  // outlive this call.
  std::vector<std::pair<std::string_view, const AdapterMetrics*>> adapters;
  for_each_ingest_scope(
      [&](std::string_view name, const AdapterMetrics& scope) { adapters.emplace_back(name, &scope); });
  out.family("varrow_ingest_requests_received_total", "counter", "Log requests received, by ingestion adapter.");
  for (const auto& [adapter, counters] : adapters) {
    out.sample("varrow_ingest_requests_received_total", {{"adapter", adapter}}, counters->received.value());
  }
  out.family("varrow_ingest_requests_accepted_total", "counter",
             "Log requests accepted for storing, by ingestion adapter.");
  for (const auto& [adapter, counters] : adapters) {
    out.sample("varrow_ingest_requests_accepted_total", {{"adapter", adapter}}, counters->accepted.value());
  }
  out.family("varrow_ingest_requests_rejected_total", "counter",
             "Log requests rejected, by ingestion adapter and reason.");
  for (const auto& [adapter, counters] : adapters) {
    // The reasons are series of one family, so summing over them gives an adapter's total
    // rejections. A reason still at 0 is written too, so its series exists before the first
    // rejection.
    out.sample("varrow_ingest_requests_rejected_total", {{"adapter", adapter}, {"reason", "invalid"}},
               counters->rejected_invalid.value());
    out.sample("varrow_ingest_requests_rejected_total", {{"adapter", adapter}, {"reason", "backlog_full"}},
               counters->rejected_backlog_full.value());
    out.sample("varrow_ingest_requests_rejected_total", {{"adapter", adapter}, {"reason", "stopping"}},
               counters->rejected_stopping.value());
  }
  out.family("varrow_ingest_received_bytes_total", "counter",
             "Bytes received by ingestion adapter, as they arrived (compressed bodies before inflating).");
  for (const auto& [adapter, counters] : adapters) {
    out.sample("varrow_ingest_received_bytes_total", {{"adapter", adapter}}, counters->bytes.value());
  }
  out.family("varrow_syslog_unparsed_total", "counter",
             "Syslog messages that followed neither RFC 5424 nor RFC 3164, stored whole as raw text.");
  out.sample("varrow_syslog_unparsed_total", {}, m.syslog_unparsed.value());

  out.family("varrow_records_stored_total", "counter", "Log records stored in the database.");
  out.sample("varrow_records_stored_total", {}, m.records_stored.value());
  out.family("varrow_store_failures_total", "counter",
             "Failed storing attempts, by kind: data (the request is dropped) or connection (it is retried).");
  out.sample("varrow_store_failures_total", {{"kind", "data"}}, m.store_failures_data.value());
  out.sample("varrow_store_failures_total", {{"kind", "connection"}}, m.store_failures_connection.value());
  // histogram writes its own HELP and TYPE lines, so no family call comes before it.
  out.histogram("varrow_store_batch_records", "Records per storing transaction.", m.batch_records);
  out.histogram("varrow_store_batch_duration_seconds", "Time to store one batch.", m.batch_seconds);
  // Taken once, so requests and bytes come from the same call. The casts below select the unsigned
  // overload; an integer type matching neither integer overload would make the call ambiguous.
  const BacklogCounts backlog = backlog_counts();
  out.family("varrow_backlog_requests", "gauge", "Log requests accepted and not yet stored.");
  out.sample("varrow_backlog_requests", {}, static_cast<std::uint64_t>(backlog.requests));
  out.family("varrow_backlog_bytes", "gauge", "Memory held by the log requests accepted and not yet stored.");
  out.sample("varrow_backlog_bytes", {}, static_cast<std::uint64_t>(backlog.bytes));

  out.family("varrow_websocket_clients", "gauge", "WebSocket monitoring clients connected.");
  // Gauges are signed and take the std::int64_t overload, so a sub that overtakes its add shows as
  // a small negative number, not a huge positive one.
  out.sample("varrow_websocket_clients", {}, m.ws_clients.value());
  out.family("varrow_websocket_clients_dropped_total", "counter",
             "WebSocket monitoring clients dropped because they fell behind or a send failed.");
  out.sample("varrow_websocket_clients_dropped_total", {}, m.ws_clients_dropped.value());

  const PoolCounts pool = pool_counts();
  out.family("varrow_db_pool_connections", "gauge", "Database connections of the pool, by state.");
  out.sample("varrow_db_pool_connections", {{"state", "idle"}}, static_cast<std::uint64_t>(pool.idle));
  out.sample("varrow_db_pool_connections", {{"state", "in_use"}}, static_cast<std::uint64_t>(pool.in_use));
  // Without counts for this pool both families are left out whole, rather than shown as zeros.
  if (const auto query_pool = query_pool_counts()) {
    out.family("varrow_query_db_pool_connections", "gauge",
               "Connections to the listings' own database server (api.db), by state.");
    out.sample("varrow_query_db_pool_connections", {{"state", "idle"}}, static_cast<std::uint64_t>(query_pool->idle));
    out.sample("varrow_query_db_pool_connections", {{"state", "in_use"}},
               static_cast<std::uint64_t>(query_pool->in_use));
    out.family("varrow_query_db_reachable", "gauge",
               "1 while the last connection attempt to the listings' own database server succeeded.");
    out.sample("varrow_query_db_reachable", {}, m.query_db_reachable.value());
  }

  out.family("varrow_nats_connected", "gauge", "1 while connected to the NATS server.");
  out.sample("varrow_nats_connected", {}, m.nats.connected.value());
  out.family("varrow_nats_reconnects_total", "counter", "Reconnections to the NATS server after a lost connection.");
  out.sample("varrow_nats_reconnects_total", {}, m.nats.reconnects.value());

  out.family("varrow_jetstream_pending_messages", "gauge",
             "Messages of the JetStream consumer not yet delivered to any instance, as the server last told.");
  out.sample("varrow_jetstream_pending_messages", {}, m.nats.jetstream_pending.value());
  out.family("varrow_jetstream_redelivered_messages", "gauge",
             "Messages of the JetStream consumer delivered more than once and not yet acknowledged.");
  out.sample("varrow_jetstream_redelivered_messages", {}, m.nats.jetstream_redelivered.value());
  out.family("varrow_jetstream_stored_position", "gauge",
             "The highest stream sequence whose record this instance committed.");
  out.sample("varrow_jetstream_stored_position", {}, m.nats.jetstream_stored_position.value());
  out.family("varrow_duplicates_skipped_total", "counter",
             "Messages delivered again whose record was already committed: acknowledged, not stored twice.");
  out.sample("varrow_duplicates_skipped_total", {}, m.duplicates_skipped.value());

  out.family("varrow_retention_deleted_records_total", "counter",
             "Log records deleted for being older than retention.max_age.");
  out.sample("varrow_retention_deleted_records_total", {}, m.retention_deleted.value());

  out.family("varrow_ready", "gauge", "1 while the service is ready for work (as GET /ready answers 200).");
  // status() also runs the backlog source, under Readiness's own lock. Each cause of not being
  // ready gives the same 0; the reason is not exported.
  out.sample("varrow_ready", {}, std::uint64_t{readiness().status().ready ? 1u : 0u});

  {
    // The source runs under the lock, so concurrent scrapes take turns here, and a source that
    // called set_access_source would deadlock. The block releases the lock before the process
    // numbers are read.
    std::lock_guard lock(access_source_mutex);
    if (access_source) access_source(out);
  }

  // When the process numbers cannot be read, the exposition is still returned, without these
  // families. The descriptor numbers can also be 0 because their own lookups failed.
  if (auto process = read_process_stats()) {
    out.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    out.sample("process_cpu_seconds_total", {}, process->cpu_seconds);
    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.sample("process_resident_memory_bytes", {}, process->resident_bytes);
    out.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.sample("process_virtual_memory_bytes", {}, process->virtual_bytes);
    out.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    out.sample("process_start_time_seconds", {}, process->start_time_seconds);
    out.family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.sample("process_open_fds", {}, process->open_fds);
    out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.sample("process_max_fds", {}, process->max_fds);
  }
  // take() needs an rvalue and moves the text out instead of copying it, so out must not be used
  // afterwards.
  return std::move(out).take();
}

}  // namespace varrow::metrics
