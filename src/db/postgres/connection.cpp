#include "db/postgres/connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "platform/net.hpp"

namespace varrow::db::postgres {
namespace {

std::string trimmed_message(const char* text) {
  std::string message = text == nullptr ? "" : text;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

// A failure of the connection itself: the statement may never have reached
// the server, and the same work can be tried again on a fresh connection.
Error lost(std::string message) {
  Error error = unknown_error(std::move(message));
  error.connection_failure = true;
  return error;
}

Error wait_failure(const boost::system::error_code& ec) {
  return lost(fmt::format("waiting on the connection's socket failed: {}", ec.message()));
}

// Server errors that say nothing about the statement: the session broke off
// (class 08), the server is shutting down or starting (57P01..57P03), or the
// transaction lost a race that a retry wins (40001, 40P01).
bool is_transient_state(const char* sqlstate) {
  if (sqlstate == nullptr) return false;
  const std::string_view state(sqlstate);
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03" || state == "40001" ||
         state == "40P01" || state == "53300";
}

Error timed_out(std::chrono::milliseconds timeout) {
  return lost(fmt::format("the database did not answer within {} s; the connection is given up",
                          std::chrono::duration<double>(timeout).count()));
}

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using WaitType = net::posix::descriptor_base::wait_type;

Deadline deadline_after(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return std::nullopt;
  return Clock::now() + timeout;
}

// Waits until `socket` is ready for `type`. A passed deadline is reported as
// timed_out; the wait itself is then cancelled.
net::awaitable<boost::system::error_code> wait_ready(net::posix::stream_descriptor& socket, WaitType type,
                                                     const Deadline& deadline) {
  if (!deadline) {
    auto [ec] = co_await socket.async_wait(type, use_tuple);
    co_return ec;
  }
  net::steady_timer timer(socket.get_executor(), *deadline);
  auto [order, socket_ec, timer_ec] = co_await net::experimental::make_parallel_group(
                                          socket.async_wait(type, net::deferred), timer.async_wait(net::deferred))
                                          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  if (order[0] == 1) co_return net::error::timed_out;
  co_return socket_ec;
}

// An Asio descriptor of its own for libpq's current socket: a dup, so that
// neither libpq closing its socket nor Asio closing the dup can touch a
// descriptor the other one owns.
Result<net::posix::stream_descriptor, Error> watch_socket(PGconn* conn, const net::any_io_executor& executor) {
  const int socket = PQsocket(conn);
  if (socket < 0) return lost("the connection has no socket");
  const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    return lost(fmt::format("cannot watch the connection's socket: {}",
                            boost::system::error_code(errno, boost::system::system_category()).message()));
  }
  net::posix::stream_descriptor descriptor(executor);
  boost::system::error_code ec;
  descriptor.assign(copy, ec);
  if (ec) {
    ::close(copy);
    return lost(fmt::format("cannot watch the connection's socket: {}", ec.message()));
  }
  return descriptor;
}

// Fixed connection parameters beside the settings' own. TLS only as the
// settings' sslmode asks (disable by default, so that libpq never tries it
// unasked); GSSAPI encryption is switched off, so nothing else is tried. TCP keep-alives find a
// peer that vanished without a word within about a minute and a half of
// silence (30 s idle, then 6 probes 10 s apart), and the TCP user time-out
// fails a connection whose sent data stays unacknowledged for a minute
// instead of the kernel's quarter of an hour. libpq ignores the TCP ones on
// a Unix-domain socket.
constexpr std::array<std::pair<const char*, const char*>, 6> kFixedParameters{{
    {"gssencmode", "disable"},
    {"keepalives", "1"},
    {"keepalives_idle", "30"},
    {"keepalives_interval", "10"},
    {"keepalives_count", "6"},
    {"tcp_user_timeout", "60000"},
}};

// Enough for the insert and for a listing with a few metadata pairs without
// allocating the parameter arrays.
constexpr std::size_t kUsualParams = 16;

// A connection whose last answer came this recently is taken as it was left,
// without looking for input that arrived since: that look is a system call,
// and a borrower that stores back to back (the storage pipeline) would pay it
// on every request. Should the server have ended the session within this
// moment, the next operation fails once and the connection is then closed
// for good.
constexpr auto kJustAnswered = std::chrono::microseconds(200);

// Messages the server sends outside any statement (notices, and the farewell
// error of a terminated session read while idle) would go to standard error
// through libpq's default processor; the service's diagnostics go through the
// logging facade only, and these carry nothing the store acts on.
void ignore_notice(void*, const PGresult*) {}

// Host names are resolved here, with Asio's resolver, because libpq would
// resolve them with a blocking getaddrinfo inside PQconnectStart. libpq then
// gets the addresses as `hostaddr` beside the name as `host`, which is how it
// would have connected anyway: every address in turn, the name kept for
// authentication and messages.
struct Target {
  std::string host;
  std::string hostaddr;  // empty: libpq needs no lookup
};

net::awaitable<Result<Target, Error>> resolve(const ConnectionSettings& settings,
                                              const net::any_io_executor& executor) {
  const std::string& host = settings.host;
  boost::system::error_code not_numeric;
  net::ip::make_address(host, not_numeric);
  // A socket directory, the default (empty), a literal address or a list of
  // hosts (left to libpq as given) need no lookup here.
  if (host.empty() || host.front() == '/' || !not_numeric || host.find(',') != std::string::npos) {
    co_return Target{host, {}};
  }
  net::ip::tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(settings.port), use_tuple);
  if (ec || results.empty()) {
    co_return lost(fmt::format("could not translate host name \"{}\" to address: {}", host,
                               ec ? ec.message() : std::string("no address")));
  }
  Target target;
  std::vector<std::string> seen;
  for (const auto& entry : results) {
    std::string address = entry.endpoint().address().to_string();
    if (std::find(seen.begin(), seen.end(), address) != seen.end()) continue;
    if (!seen.empty()) {
      target.host += ',';
      target.hostaddr += ',';
    }
    target.host += host;
    target.hostaddr += address;
    seen.push_back(std::move(address));
  }
  co_return target;
}

const char* sslmode_text(config::SslMode mode) {
  switch (mode) {
    case config::SslMode::Disable: return "disable";
    case config::SslMode::Require: return "require";
    case config::SslMode::VerifyCa: return "verify-ca";
    case config::SslMode::VerifyFull: return "verify-full";
  }
  return "disable";
}

}  // namespace

ConnectionSettings ConnectionSettings::from_config(const config::DbConfig& config) {
  return ConnectionSettings{config.host,     config.port,        config.database,
                            config.username, config.password,    std::chrono::seconds(config.operation_timeout_s),
                            config.sslmode,  config.sslrootcert, config.sslcert,
                            config.sslkey};
}

std::string result_error_text(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (severity != nullptr && primary != nullptr) return fmt::format("{}: {}", severity, primary);
  std::string message = trimmed_message(PQresultErrorMessage(result));
  if (!message.empty()) return message;
  return fmt::format("unexpected result status {}", PQresStatus(PQresultStatus(result)));
}

Connection::Connection(PgConn conn, std::chrono::milliseconds operation_timeout)
    : conn_(std::move(conn)), operation_timeout_(operation_timeout) {}

// The dup closes with socket_, before PQfinish closes libpq's own socket.
Connection::~Connection() = default;

Result<void, Error> Connection::watch_from(const net::any_io_executor& executor) {
  if (in_operation_) return lost("the connection was given up");
  if (PQstatus(conn_.get()) == CONNECTION_BAD) return client_error();
  if (socket_ && socket_->is_open() && socket_->get_executor() == executor) return {};
  socket_.reset();
  auto watched = watch_socket(conn_.get(), executor);
  if (!watched) return watched.error();
  socket_.emplace(std::move(*watched));
  return {};
}

void Connection::start_deadline() { deadline_ = deadline_after(operation_timeout_); }

net::awaitable<Result<void, Error>> Connection::wait(WaitType type) {
  auto ec = co_await wait_ready(*socket_, type, deadline_);
  if (ec == net::error::timed_out) {
    abandon();
    co_return timed_out(operation_timeout_);
  }
  if (ec) co_return wait_failure(ec);
  co_return Result<void, Error>{};
}

void Connection::abandon() {
  // Whatever the server may still send for the abandoned operation would be
  // taken for the answer to the next one: the connection is done for.
  in_operation_ = true;
  socket_.reset();
}

net::awaitable<Result<std::unique_ptr<Connection>, Error>> Connection::connect(ConnectionSettings settings,
                                                                               net::any_io_executor executor) {
  auto target = co_await resolve(settings, executor);
  if (!target) co_return target.error();

  const std::string port = std::to_string(settings.port);
  std::vector<const char*> keys{"host", "port", "dbname", "user", "password"};
  std::vector<const char*> values{target->host.c_str(), port.c_str(), settings.dbname.c_str(), settings.user.c_str(),
                                  settings.password.c_str()};
  for (const auto& [key, value] : kFixedParameters) {
    keys.push_back(key);
    values.push_back(value);
  }
  keys.push_back("sslmode");
  values.push_back(sslmode_text(settings.sslmode));
  // Empty files are left out: libpq then looks in ~/.postgresql, as it does
  // for any client.
  for (const auto& [key, value] : {std::pair{"sslrootcert", &settings.sslrootcert},
                                   std::pair{"sslcert", &settings.sslcert}, std::pair{"sslkey", &settings.sslkey}}) {
    if (value->empty()) continue;
    keys.push_back(key);
    values.push_back(value->c_str());
  }
  if (!target->hostaddr.empty()) {
    keys.push_back("hostaddr");
    values.push_back(target->hostaddr.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  PgConn conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) co_return lost("out of memory allocating a connection");
  if (PQstatus(conn.get()) == CONNECTION_BAD) co_return lost(trimmed_message(PQerrorMessage(conn.get())));
  PQsetNoticeReceiver(conn.get(), ignore_notice, nullptr);

  // The whole connection sequence, every address tried included, has one
  // deadline: it bounds a hang, and a server that answers at all answers
  // well within it.
  const Deadline deadline = deadline_after(settings.operation_timeout);
  // The first poll is due once the socket is writable (libpq's documented start).
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) co_return lost(trimmed_message(PQerrorMessage(conn.get())));
    // PQconnectPoll may have closed the socket and opened another, even
    // under the same number: a fresh dup for every wait.
    auto socket = watch_socket(conn.get(), executor);
    if (!socket) co_return socket.error();
    auto wait_type = polling == PGRES_POLLING_READING ? net::posix::descriptor_base::wait_read
                                                      : net::posix::descriptor_base::wait_write;
    auto ec = co_await wait_ready(*socket, wait_type, deadline);
    if (ec == net::error::timed_out) co_return timed_out(settings.operation_timeout);
    if (ec) co_return wait_failure(ec);
    socket->close(ec);
    polling = PQconnectPoll(conn.get());
  }

  if (PQsetnonblocking(conn.get(), 1) != 0) co_return lost(trimmed_message(PQerrorMessage(conn.get())));
  co_return std::unique_ptr<Connection>(new Connection(std::move(conn), settings.operation_timeout));
}

Error Connection::client_error() {
  std::string message = trimmed_message(PQerrorMessage(conn_.get()));
  if (PQstatus(conn_.get()) == CONNECTION_BAD) {
    // libpq has closed its socket; the dup would only keep it half alive.
    socket_.reset();
  }
  return lost(message.empty() ? std::string("connection failure") : std::move(message));
}

Error Connection::statement_error(const PGresult* result) const {
  Error error = unknown_error(result_error_text(result));
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  error.connection_failure = is_transient_state(sqlstate) || PQstatus(conn_.get()) == CONNECTION_BAD;
  error.cancelled = sqlstate != nullptr && std::string_view(sqlstate) == "57014";
  return error;
}

net::awaitable<Result<void, Error>> Connection::exchange(Until until, Results& results) {
  PGconn* conn = conn_.get();
  for (;;) {
    int pending = PQflush(conn);
    if (pending == 0) break;
    if (pending < 0) co_return client_error();
    // Waiting for writability alone cannot deadlock here: the server answers
    // a statement only after reading all of it, so it never blocks writing to
    // us while we still write; and libpq itself reads whatever input it finds
    // when a send would block.
    auto ready = co_await wait(net::posix::descriptor_base::wait_write);
    if (!ready) co_return ready.error();
  }
  for (;;) {
    while (PQisBusy(conn)) {
      auto ready = co_await wait(net::posix::descriptor_base::wait_read);
      if (!ready) co_return ready.error();
      if (!PQconsumeInput(conn)) co_return client_error();
    }
    PgResult result(PQgetResult(conn));
    if (!result) {
      // The end of one command's results; in a pipeline the next one follows.
      if (until == Until::CommandEnd) co_return Result<void, Error>{};
      continue;
    }
    if (until == Until::PipelineSync && PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC) {
      co_return Result<void, Error>{};
    }
    results.push_back(std::move(result));
  }
}

net::awaitable<Result<std::vector<PreparedStatement>, Error>> Connection::prepare(
    std::vector<PrepareRequest> requests) {
  const net::any_io_executor executor = co_await net::this_coro::executor;
  auto watched = watch_from(executor);
  if (!watched) co_return watched.error();
  start_deadline();
  PGconn* conn = conn_.get();
  if (!PQenterPipelineMode(conn)) co_return client_error();
  // From the first send until the sync is read the connection is mid-way; if
  // anything fails before that, it stays marked and is never lent again.
  in_operation_ = true;
  for (const auto& request : requests) {
    if (request.param_types.size() > static_cast<std::size_t>(INT_MAX)) co_return unknown_error("too many parameters");
    const int count = static_cast<int>(request.param_types.size());
    if (!PQsendPrepare(conn, request.name.c_str(), request.sql.c_str(), count, request.param_types.data()) ||
        !PQsendDescribePrepared(conn, request.name.c_str())) {
      co_return client_error();
    }
  }
  if (!PQpipelineSync(conn)) co_return client_error();
  Results results;
  auto exchanged = co_await exchange(Until::PipelineSync, results);
  if (!exchanged) co_return exchanged.error();
  if (!PQexitPipelineMode(conn)) co_return client_error();
  in_operation_ = false;
  last_answer_ = std::chrono::steady_clock::now();

  // Answers come in order: for each request the prepare's status, then the
  // description; after a failure the rest are reported aborted.
  std::vector<const PGresult*> answers;
  std::optional<Error> failure;
  for (const auto& result : results) {
    ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK) {
      answers.push_back(result.get());
    } else if (status != PGRES_PIPELINE_ABORTED && !failure) {
      failure = statement_error(result.get());
    }
  }
  if (failure) co_return *failure;
  if (answers.size() != 2 * requests.size()) co_return unknown_error("incomplete answer to the statement preparation");
  std::vector<PreparedStatement> statements;
  statements.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const PGresult* description = answers[2 * i + 1];
    PreparedStatement statement{std::move(requests[i].name), {}};
    for (int p = 0; p < PQnparams(description); ++p) statement.param_types.push_back(PQparamtype(description, p));
    statements.push_back(std::move(statement));
  }
  co_return statements;
}

net::awaitable<Result<void, Error>> Connection::finish_command(Results& results) {
  in_operation_ = true;
  auto exchanged = co_await exchange(Until::CommandEnd, results);
  if (!exchanged) co_return exchanged.error();
  in_operation_ = false;
  last_answer_ = std::chrono::steady_clock::now();
  for (auto& result : results) {
    ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) co_return statement_error(result.get());
  }
  co_return Result<void, Error>{};
}

net::awaitable<Result<PgResult, Error>> Connection::execute(const PreparedStatement& statement, const Params& params) {
  if (params.size() != statement.param_types.size()) {
    co_return unknown_error(
        fmt::format("statement needs {} parameters but {} were given", statement.param_types.size(), params.size()));
  }
  const std::size_t count = params.size();
  boost::container::small_vector<const char*, kUsualParams> values(count, nullptr);
  boost::container::small_vector<int, kUsualParams> lengths(count, 0);
  const boost::container::small_vector<int, kUsualParams> binary_formats(count, 1);
  for (std::size_t i = 0; i < count; ++i) {
    const auto value = params.value(i);
    if (!value) continue;
    if (value->size() > static_cast<std::size_t>(INT_MAX)) {
      co_return unknown_error(fmt::format("parameter ${} is too large to send ({} bytes)", i + 1, value->size()));
    }
    // A null pointer would send NULL: an empty text must still point somewhere.
    values[i] = value->data() != nullptr ? value->data() : "";
    lengths[i] = static_cast<int>(value->size());
  }

  const net::any_io_executor executor = co_await net::this_coro::executor;
  auto watched = watch_from(executor);
  if (!watched) co_return watched.error();
  start_deadline();
  PGconn* conn = conn_.get();
  if (!PQsendQueryPrepared(conn, statement.name.c_str(), static_cast<int>(count), values.data(), lengths.data(),
                           binary_formats.data(), 1)) {
    co_return client_error();
  }
  Results results;
  auto finished = co_await finish_command(results);
  if (!finished) co_return finished.error();
  if (results.empty()) co_return lost("the server sent no result");
  co_return std::move(results.front());
}

net::awaitable<Result<void, Error>> Connection::run(const std::string& sql) {
  const net::any_io_executor executor = co_await net::this_coro::executor;
  auto watched = watch_from(executor);
  if (!watched) co_return watched.error();
  start_deadline();
  if (!PQsendQueryParams(conn_.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1)) {
    co_return client_error();
  }
  Results results;
  co_return co_await finish_command(results);
}

bool Connection::is_closed() {
  if (in_operation_) return true;
  PGconn* conn = conn_.get();
  if (PQstatus(conn) == CONNECTION_BAD) {
    socket_.reset();
    return true;
  }
  if (std::chrono::steady_clock::now() - last_answer_ < kJustAnswered) return false;
  // A server that ended the session while we were idle has sent its farewell
  // error and then closed the stream; both wait unread in the socket. Read
  // what is there without waiting: reaching the end of the stream is what
  // turns libpq's status to bad. The bound only guards against a server that
  // keeps talking to an idle session.
  constexpr int kMaxReads = 16;
  for (int i = 0; i < kMaxReads; ++i) {
    pollfd ready{PQsocket(conn), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) break;
    if (!PQconsumeInput(conn)) break;
    // Lets libpq take in the messages it read, so they do not pile up.
    PQisBusy(conn);
  }
  if (PQstatus(conn) != CONNECTION_BAD) return false;
  socket_.reset();
  return true;
}

}  // namespace varrow::db::postgres
