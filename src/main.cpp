#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/mod.hpp"
#include "arg_parser.hpp"
#include "channel.hpp"
#include "config/mod.hpp"
#include "db/postgres/pool_manager.hpp"
#include "fatal.hpp"
#include "interface/http/adapter.hpp"
#include "interface/nats/adapter.hpp"
#include "log.hpp"
#include "logger.hpp"
#include "pipeline.hpp"
#include "runtime.hpp"
#include "spawn.hpp"

namespace net = boost::asio;

namespace varrow {
namespace {

constexpr std::size_t kPoolSize = 16;

// Steps 6 to 9 of start-up: nothing listens before the database has answered once.
net::awaitable<void> main_task(const config::Config& config, db::postgres::ServicePools pools, Runtime& workers) {
  {
    auto first = co_await pools.storage->get();
    if (!first) fatal("DB connection successful", first.error().debug());
  }  // released at once; it stays open in the pool

  auto [record_sender, record_receiver] = make_channel<LogRecord>();
  spawn_detached(workers.executor(), api::run(config.api, std::move(pools.query), std::move(record_receiver)),
                 "api task");

  std::vector<std::unique_ptr<interface::LogRequestPort>> adapters;
  adapters.push_back(std::make_unique<interface::nats::NatsAdapter>(config.nats));
  adapters.push_back(std::make_unique<interface::http::HttpAdapter>(config.http_adapter));
  co_await pipeline::run(std::move(adapters), std::move(pools.storage), std::move(record_sender), workers.executor());
}

int start(int argc, char** argv) {
  if (!Logger::init()) fatal("Logger should configure properly");

  auto parsed = parse_command_line(argc, argv);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    std::fputs(exit->output.c_str(), exit->exit_status == 0 ? stdout : stderr);
    return exit->exit_status;
  }
  const Opts opts = std::get<Opts>(std::move(parsed));

  const config::Config config = config::Config::parse_file(opts.config_file);
  log::info("varrow", "Starting app");

  Runtime workers(std::max(2u, std::thread::hardware_concurrency()));
  auto pools = db::postgres::create_service_pools(config.db, std::chrono::seconds(config.api.query_timeout_s),
                                                  kPoolSize, workers.executor());

  // The main task runs on the main thread, beside the workers.
  net::io_context main_context(1);
  net::co_spawn(main_context, main_task(config, std::move(pools), workers), [](std::exception_ptr error) {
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
