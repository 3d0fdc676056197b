#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/server.hpp"
#include "api/task.hpp"
#include "arg_parser.hpp"
#include "auth/gate.hpp"
#include "config/config.hpp"
#include "config/password_file.hpp"
#include "db/postgres/pool_manager.hpp"
#include "db/postgres/retention.hpp"
#include "ingest/http/adapter.hpp"
#include "ingest/nats/adapter.hpp"
#include "ingest/syslog/adapter.hpp"
#include "log/log.hpp"
#include "log/logger.hpp"
#include "metrics/exposition.hpp"
#include "metrics/liveness.hpp"
#include "metrics/readiness.hpp"
#include "metrics/service.hpp"
#include "pipeline/pipeline.hpp"
#include "platform/channel.hpp"
#include "platform/fatal.hpp"
#include "platform/net.hpp"
#include "platform/runtime.hpp"
#include "platform/spawn.hpp"
#include "platform/stop.hpp"
#include "systemd/notify.hpp"
#include "tls/server_context.hpp"
#include "web/page.hpp"

namespace varrow {
namespace {

constexpr std::size_t kPoolSize = 16;

// How long the exit waits for the close frames of WebSocket clients.
constexpr auto kCloseGrace = std::chrono::seconds(2);
constexpr auto kStopPoll = std::chrono::milliseconds(10);

net::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(use_tuple);
}

// The orderly stop: no new requests, everything queued stored (for at most
// `stop_timeout`), WebSocket clients closed politely, then exit status 0.
net::awaitable<void> stop_in_order(pipeline::Pipeline& pipeline, std::chrono::seconds stop_timeout) {
  const std::uint64_t stored_before = pipeline.stored();
  systemd::notify_stopping();
  log::info("varrow", "Stopping: taking no new requests, storing the {} queued", pipeline.backlog().requests());
  pipeline.close_intake();
  process_stop().stop_intake();
  const auto deadline = std::chrono::steady_clock::now() + stop_timeout;
  while (pipeline.backlog().requests() > 0 && std::chrono::steady_clock::now() < deadline) {
    co_await sleep_for(kStopPoll);
  }
  process_stop().exit();
  const auto close_deadline = std::chrono::steady_clock::now() + kCloseGrace;
  while (process_stop().holds() > 0 && std::chrono::steady_clock::now() < close_deadline) {
    co_await sleep_for(kStopPoll);
  }
  log::info("varrow", "Stopped: stored {} requests while stopping, {} left", pipeline.stored() - stored_before,
            pipeline.backlog().requests());
  // Worker threads still run tasks that hold the process's resources: leave
  // without unwinding them, once the console lines are written.
  log::flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

// The first SIGTERM or SIGINT starts the orderly stop; a second one ends the
// process at once.
net::awaitable<void> watch_signals(pipeline::Pipeline& pipeline, std::chrono::seconds stop_timeout) {
  net::signal_set signals(co_await net::this_coro::executor, SIGTERM, SIGINT);
  auto [first_error, first] = co_await signals.async_wait(use_tuple);
  if (first_error) co_return;
  const auto executor = co_await net::this_coro::executor;
  spawn_detached(executor, stop_in_order(pipeline, stop_timeout), "orderly stop");
  auto [second_error, second] = co_await signals.async_wait(use_tuple);
  if (second_error) co_return;
  log::warn("varrow", "Stopping at once on a second signal; {} requests left unstored", pipeline.backlog().requests());
  log::flush();
  std::fflush(nullptr);
  std::_Exit(128 + second);
}

using Adapters = std::vector<std::unique_ptr<ingest::LogRequestPort>>;

// What start-up hands an ingestion adapter beside its configuration section.
struct AdapterNeeds {
  const config::Config& config;
  auth::GateHandle gate;
  tls::ServerContextHandle tls;
  // Told once its listener is bound; start-up waits for it. Empty for an
  // adapter that does not listen.
  std::function<void()> listening;
};

// The ingestion adapters: the one list of them. Each entry names the scopes
// its requests are counted in (the metrics' label adapter=...; every scope
// is exposed, whether its adapter runs or not), whether the configuration
// turns it on, whether start-up waits for its listener, and how it is made
// from what it needs. They start in this order. Adding a source is a
// configuration section, the adapter (a LogRequestPort) and an entry here.
struct AdapterEntry {
  std::string_view name;
  std::vector<std::string_view> scopes;
  bool (*enabled)(const config::Config& config);
  bool listens;
  std::unique_ptr<ingest::LogRequestPort> (*make)(const AdapterNeeds& needs);
};

bool always(const config::Config&) { return true; }

const std::vector<AdapterEntry>& adapter_entries() {
  static const std::vector<AdapterEntry> entries{
      // NATS core (a subscription, in a queue group or not), or the JetStream
      // stream through a durable consumer when nats.jetstream is set.
      {"nats",
       {"nats"},
       always,
       false,
       [](const AdapterNeeds& needs) -> std::unique_ptr<ingest::LogRequestPort> {
         ingest::nats::NatsReports reports{metrics::ingest_scope("nats"), metrics::service().nats};
         return std::make_unique<ingest::nats::NatsAdapter>(
             needs.config.nats, static_cast<std::size_t>(needs.config.pipeline.batch_max_requests), reports);
       }},
      // POST /log (one request, or an NDJSON batch counted as "ndjson") and
      // OTLP logs as a route of the same listener, POST /v1/logs ("otlp").
      {"http",
       {"http", "ndjson", "otlp"},
       always,
       true,
       [](const AdapterNeeds& needs) -> std::unique_ptr<ingest::LogRequestPort> {
         ingest::http::RouteCounts counts{metrics::ingest_scope("http"), metrics::ingest_scope("ndjson"),
                                          metrics::ingest_scope("otlp")};
         return std::make_unique<ingest::http::HttpAdapter>(needs.config.http_adapter, needs.gate, needs.tls,
                                                            std::move(counts), needs.listening);
       }},
      // Syslog over TCP and UDP, on whichever of the two ports is given.
      {"syslog",
       {"syslog"},
       [](const config::Config& config) {
         return config.syslog && (config.syslog->tcp_port || config.syslog->udp_port);
       },
       true,
       [](const AdapterNeeds& needs) -> std::unique_ptr<ingest::LogRequestPort> {
         ingest::syslog::SyslogReports reports{metrics::ingest_scope("syslog"), metrics::service().syslog_unparsed,
                                               needs.listening};
         return std::make_unique<ingest::syslog::SyslogAdapter>(*needs.config.syslog, std::move(reports));
       }},
  };
  return entries;
}

// The adapters the configuration turns on, each with its listener expected
// by readiness. Call before start-up begins.
Adapters make_adapters(const config::Config& config, const auth::GateHandle& gate,
                       const tls::ServerContextHandle& tls) {
  Adapters adapters;
  for (const AdapterEntry& entry : adapter_entries()) {
    for (std::string_view scope : entry.scopes) metrics::ingest_scope(scope);
    if (!entry.enabled(config)) continue;
    AdapterNeeds needs{config, gate, tls, {}};
    if (entry.listens) {
      needs.listening = [listener = metrics::readiness().expect_listener()] {
        metrics::readiness().mark_listening(listener);
      };
    }
    adapters.push_back(entry.make(needs));
  }
  return adapters;
}

// SIGHUP reads the TLS certificate, key and client CA again: connections
// accepted from then on use them, open ones keep what they began with.
net::awaitable<void> reload_tls_on_hangup(tls::ServerContextHandle tls, std::string cert_file) {
  net::signal_set hangups(co_await net::this_coro::executor, SIGHUP);
  for (;;) {
    auto [ec, signal] = co_await hangups.async_wait(use_tuple);
    if (ec) co_return;
    // Files and keys are read on a thread of their own: this thread also
    // runs the storage pipeline, which must not wait for a disk.
    try {
      std::thread([tls, cert_file]() noexcept {
        try {
          if (auto reloaded = tls->reload(); !reloaded) {
            log::warn("varrow::tls", "Kept the TLS certificate in use: {}", reloaded.error());
          } else {
            log::info("varrow::tls", "Reloaded the TLS certificate from {}", cert_file);
          }
        } catch (...) {
          // Only allocation fails here; the certificate in use stays.
        }
      }).detach();
    } catch (const std::exception& e) {
      log::warn("varrow::tls", "Kept the TLS certificate in use: no thread to read it with ({})", e.what());
    }
  }
}

// Start-up from the database's first answer on: nothing listens before it.
net::awaitable<void> main_task(const config::Config& config, db::postgres::ServicePools pools, Runtime& workers,
                               auth::GateHandle gate, tls::ServerContextHandle tls, Adapters adapters) {
  {
    auto first = co_await pools.storage->get();
    if (!first) fatal("DB connection successful", first.error().debug());
  }  // released at once; it stays open in the pool
  metrics::readiness().mark_database_answered();

  // The page is the admin listener's, beside health, readiness and metrics.
  std::vector<admin::Mount> admin_mounts{[api = config.api](http::Routes& routes) { web::mount_page(routes, api); }};
  spawn_detached(workers.executor(), admin::run(config.admin, std::move(admin_mounts), gate, tls), "admin listener");
  log::info("varrow", "Page for people: {}://{}:{}/", tls ? "https" : "http", config.admin.host, config.admin.port);
  // Also without a maximum age: a partitioned table needs its days ahead.
  if (config.retention.max_age || config.retention.partitions_ahead > 0) {
    auto deleted = [](std::uint64_t records) { metrics::service().retention_deleted.inc(records); };
    spawn_detached(workers.executor(), db::postgres::run_retention(pools.storage, config.retention, deleted),
                   "retention");
  }

  auto [record_sender, record_receiver] = make_channel<LogRecord>();
  spawn_detached(workers.executor(),
                 api::run(config.api, std::move(pools.listing), std::move(pools.query), std::move(record_receiver),
                          config.nats, gate, tls),
                 "api task");

  pipeline::Pipeline pipeline(config.pipeline, std::move(pools.storage), std::move(record_sender));
  // The pipeline lives as long as the process: this task never ends.
  metrics::set_backlog_source([&pipeline] {
    return metrics::BacklogCounts{pipeline.backlog().requests(), pipeline.backlog().bytes()};
  });
  metrics::readiness().set_backlog_source([&pipeline] { return pipeline.backlog().full(); });
  const auto main_executor = co_await net::this_coro::executor;
  spawn_detached(main_executor, watch_signals(pipeline, std::chrono::seconds(config.pipeline.stop_timeout_s)),
                 "signal watch");

  co_await pipeline::run(std::move(adapters), pipeline, workers.executor());
}

// Pings the service manager's watchdog while the storage pipeline shows signs
// of life. Runs on the pipeline's own thread, so a blocked thread stops the
// pings too.
net::awaitable<void> watchdog_pings(std::chrono::microseconds period) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    timer.expires_after(period / 2);
    co_await timer.async_wait(net::use_awaitable);
    if (metrics::liveness().alive_since_last_check()) systemd::notify_watchdog();
  }
}

int start(int argc, char** argv) {
  if (!log::Logger::init()) fatal("Logger should configure properly");

  auto parsed = parse_command_line(argc, argv);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    std::fputs(exit->output.c_str(), exit->exit_status == 0 ? stdout : stderr);
    return exit->exit_status;
  }
  const Opts opts = std::get<Opts>(std::move(parsed));

  config::Config config = config::Config::parse_file(opts.config_file);
  log::info("varrow", "Starting app");
  if (auto read = config::read_password_file(config.db); !read) fatal("Password file should be readable", read.error());
  if (config.api.db) {
    if (auto read = config::read_password_file(*config.api.db); !read) {
      fatal("Password file should be readable", read.error());
    }
  }
  auto made_gate = auth::Gate::make(config.auth);
  if (!made_gate) fatal("Token secrets should be readable", made_gate.error());
  auth::GateHandle gate = std::move(*made_gate);
  if (gate->enabled()) {
    metrics::set_access_source([gate](metrics::ExpositionWriter& out) { gate->write_metrics(out); });
  }
  tls::ServerContextHandle tls;
  if (config.tls.enabled()) {
    auto made = tls::ServerContext::make(config.tls);
    if (!made) fatal("TLS certificate and key should be usable", made.error());
    tls = std::move(*made);
  }
  metrics::readiness().on_started([] {
    log::info("varrow", "Ready");
    systemd::notify_ready();
  });
  Adapters adapters = make_adapters(config, gate, tls);

  Runtime workers(std::max(2u, std::thread::hardware_concurrency()));
  db::postgres::PoolReports reports{
      [](bool reachable) { metrics::readiness().set_database_reachable(reachable); },
      [](bool reachable) { metrics::service().query_db_reachable.set(reachable ? 1 : 0); },
  };
  auto pools = db::postgres::create_service_pools(config.db, std::chrono::seconds(config.api.query_timeout_s),
                                                  kPoolSize, workers.executor(), config.api.db, std::move(reports));
  // The pools live as long as the process: their counts are read at each scrape.
  metrics::set_pool_source([counts = pools.counts] {
    const auto now = counts();
    return metrics::PoolCounts{now.idle, now.in_use};
  });
  if (pools.listing_counts) {
    metrics::set_query_pool_source([counts = pools.listing_counts]() -> std::optional<metrics::PoolCounts> {
      const auto now = counts();
      return metrics::PoolCounts{now.idle, now.in_use};
    });
  }

  // The main task runs on the main thread, beside the workers.
  net::io_context main_context(1);
  if (auto period = systemd::watchdog_period()) spawn_detached(main_context, watchdog_pings(*period), "watchdog");
  if (tls) spawn_detached(main_context, reload_tls_on_hangup(tls, config.tls.cert_file), "TLS reload");
  net::co_spawn(main_context, main_task(config, std::move(pools), workers, gate, tls, std::move(adapters)),
                [](std::exception_ptr error) {
                  if (!error) return;
                  try {
                    std::rethrow_exception(error);
                  } catch (const std::exception& e) {
                    fatal("Storage pipeline runs for ever", e.what());
                  } catch (...) {
                    fatal("Storage pipeline runs for ever");
                  }
                });
  main_context.run();
  fatal("Storage pipeline runs for ever");
}

}  // namespace
}  // namespace varrow

int main(int argc, char** argv) {
  // Writes to a vanished peer or a closed standard output must fail as errors
  // the service handles, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  return varrow::start(argc, argv);
}
