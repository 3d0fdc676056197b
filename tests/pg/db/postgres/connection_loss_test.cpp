// Connections the server drops or stops answering: the service's sockets
// stay its own, and a silent server holds no borrower for ever.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "db/postgres/connection.hpp"
#include "db/postgres/pool_manager.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "pg/store_helpers.hpp"
#include "query/routes.hpp"
#include "support/async.hpp"
#include "support/http_client.hpp"
#include "support/pg_fixture.hpp"
#include "support/ports.hpp"

namespace net = boost::asio;
using namespace varrow;
using namespace varrow::testing;
using db::postgres::PostgresAdapter;

namespace {

constexpr std::size_t kLossPoolSize = 16;

Result<LogRecord, db::Error> store_probe(net::io_context& context, db::DbPort& store) {
  auto request = make_request(Level::Info, "2021-03-04T09:00:00Z", "loss", nlohmann::json::object(), "m");
  return run_until_done(context, store.store_log(request));
}

int backend_pid_of(const db::Lease& lease) { return static_cast<PostgresAdapter&>(*lease).connection().backend_pid(); }

// A TCP client whose socket is made first and connected later, so the test
// decides which descriptor numbers are free when the server accepts it.
class LateClient {
 public:
  LateClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_) throw std::runtime_error("socket");
    timeval limit{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void connect(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }

  // The status of the answer to a GET on this keep-alive connection; 0 when
  // none came within five seconds.
  unsigned get(std::string_view target) {
    const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n\r\n", target);
    const ssize_t sent = ::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(request.size())) return 0;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_.get(), &c, 1, 0) != 1) return 0;
      head.push_back(c);
    }
    const auto length_at = head.find("Content-Length: ");
    std::size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
    std::string body(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      ssize_t n = ::recv(fd_.get(), body.data() + got, length - got, 0);
      if (n <= 0) return 0;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<unsigned>(std::stoul(head.substr(9, 3)));
  }

 private:
  UniqueFd fd_;
};

}  // namespace

TEST(PgConnectionLoss, AConnectionTheServerDropsLeavesEveryOtherSocketServed) {
  PgDatabase db;
  ServerRunner runner;
  auto pool = make_pool(db.config(), kLossPoolSize, runner.runtime().executor());
  const std::uint16_t port = runner.start(query::make_server(pool).routes());
  HttpClient first(port);
  ASSERT_EQ(first.request("GET", "/logs").status, 200);  // one connection, idle again

  // A listing waits for the table while its server process goes away.
  db.execute("BEGIN; LOCK TABLE log_records IN ACCESS EXCLUSIVE MODE");
  HttpClient waiting(port);
  waiting.send_raw("GET /logs HTTP/1.1\r\nHost: test\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return db.sessions_waiting_on_a_lock() == 1; }, std::chrono::seconds(10)));
  const int backend = std::stoi(
      db.query_value(fmt::format("SELECT pid FROM pg_stat_activity WHERE datname = '{}' AND wait_event_type = 'Lock'",
                                 db.name()))
          .value());
  LateClient late;  // its own socket exists before the database socket is freed
  db.terminate_backend(backend);
  EXPECT_EQ(waiting.read_response().status, 500);
  db.execute("COMMIT");

  // libpq has closed the dropped connection's socket: the next socket the
  // server accepts takes that number. Its first request makes the pool
  // discard the dropped connection; the socket must stay watched after that.
  late.connect(port);
  EXPECT_EQ(late.get("/logs"), 200u);
  EXPECT_EQ(late.get("/logs"), 200u);
  EXPECT_EQ(late.get("/apps"), 200u);

  for (int i = 0; i < 24; ++i) {
    HttpClient fresh(port);
    EXPECT_EQ(fresh.request("GET", i % 2 == 0 ? "/logs" : "/apps").status, 200u) << "client " << i;
  }
  EXPECT_EQ(first.request("GET", "/logs").status, 200);
}

TEST(PgConnectionLoss, AnOperationOnASilentServerEndsAtItsDeadlineAndTheConnectionIsNeverLentAgain) {
  PgDatabase db;
  net::io_context context;
  auto config = db.config();
  config.operation_timeout_s = 1;
  auto pool = make_pool(config, kLossPoolSize, context.get_executor());

  int silent = 0;
  {
    auto lease = run_until_done(context, pool->get());
    ASSERT_TRUE(lease);
    ASSERT_TRUE(store_probe(context, **lease));
    silent = backend_pid_of(*lease);
    db.pause_backend(silent);
    auto stored = store_probe(context, **lease);
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().connection_failure) << stored.error().message;
    EXPECT_TRUE(static_cast<PostgresAdapter&>(**lease).connection().is_closed());
  }
  auto next = run_until_done(context, pool->get());
  ASSERT_TRUE(next);
  EXPECT_NE(backend_pid_of(*next), silent);
  auto stored = store_probe(context, **next);
  EXPECT_TRUE(stored) << stored.error().message;
}

TEST(PgConnectionLoss, ConnectingToAServerThatNeverAnswersEndsAtTheDeadline) {
  // The kernel completes the handshake on a listening socket nobody accepts
  // from; the start-up message then gets no answer.
  const LoopbackListener listener = listen_on_loopback();

  config::DbConfig config;
  config.host = "127.0.0.1";
  config.port = listener.port;
  config.database = "vrow";
  config.username = "postgres";
  config.password = "unused";
  config.operation_timeout_s = 1;
  net::io_context context;
  auto connected = run_until_done(
      context,
      db::postgres::Connection::connect(db::postgres::ConnectionSettings::from_config(config), context.get_executor()));
  ASSERT_FALSE(connected);
  EXPECT_TRUE(connected.error().connection_failure);
  EXPECT_NE(connected.error().message.find("did not answer within 1 s"), std::string::npos)
      << connected.error().message;
}
