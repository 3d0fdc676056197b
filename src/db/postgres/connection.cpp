#include "db/postgres/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace net = boost::asio;

namespace varrow::db::postgres {
namespace {

std::string trimmed_message(const char* text) {
  std::string message = text == nullptr ? "" : text;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

Error unknown(std::string message) { return Error{ErrorKind::Unknown, std::move(message)}; }

// A failure of the connection itself: the statement may never have reached
// the server, and the same work can be tried again on a fresh connection.
Error lost(std::string message) {
  Error error = unknown(std::move(message));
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

// Asio's view of a socket that libpq owns, for the connection phase, where
// libpq may close the socket and open another one between two polls. The
// descriptor is let go before libpq runs again, so the reactor never watches
// a closed or reused descriptor, and it is never closed from here.
class BorrowedSocket {
 public:
  explicit BorrowedSocket(const net::any_io_executor& executor) : descriptor_(executor) {}
  ~BorrowedSocket() {
    if (descriptor_.is_open()) descriptor_.release();
  }
  BorrowedSocket(const BorrowedSocket&) = delete;
  BorrowedSocket& operator=(const BorrowedSocket&) = delete;

  net::posix::stream_descriptor& descriptor() { return descriptor_; }

 private:
  net::posix::stream_descriptor descriptor_;
};

// Host names are resolved here, with Asio's resolver, because libpq would
// resolve them with a blocking getaddrinfo inside PQconnectStart. libpq then
// gets the addresses as `hostaddr` beside the name as `host`, which is how it
// would have connected anyway: every address in turn, the name kept for
// authentication and messages.
struct Target {
  std::string host;
  std::string hostaddr;  // empty: libpq needs no lookup
};

net::awaitable<Result<Target, Error>> resolve(const ConnectionSettings& settings, const net::any_io_executor& executor) {
  const std::string& host = settings.host;
  boost::system::error_code not_numeric;
  net::ip::make_address(host, not_numeric);
  // A socket directory, the default (empty), a literal address or a list of
  // hosts (left to libpq as given) need no lookup here.
  if (host.empty() || host.front() == '/' || !not_numeric || host.find(',') != std::string::npos) {
    co_return Target{host, {}};
  }
  net::ip::tcp::resolver resolver(executor);
  auto [ec, results] =
      co_await resolver.async_resolve(host, std::to_string(settings.port), net::as_tuple(net::use_awaitable));
  if (ec || results.empty()) {
    co_return unknown(fmt::format("could not translate host name \"{}\" to address: {}", host,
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

}  // namespace

ConnectionSettings ConnectionSettings::from_config(const config::DbConfig& config) {
  return ConnectionSettings{config.host, config.port, config.database, config.username, config.password};
}

std::string result_error_text(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (severity != nullptr && primary != nullptr) return fmt::format("{}: {}", severity, primary);
  std::string message = trimmed_message(PQresultErrorMessage(result));
  if (!message.empty()) return message;
  return fmt::format("unexpected result status {}", PQresStatus(PQresultStatus(result)));
}

Connection::Connection(PgConnPtr conn) : conn_(std::move(conn)) {}

Connection::~Connection() {
  // libpq closes the socket in PQfinish; the reactor must forget it first, or
  // a descriptor number reused by then would deliver alien events.
  if (socket_ && socket_->is_open()) socket_->release();
}

Result<void, Error> Connection::watch_from(const net::any_io_executor& executor) {
  if (socket_ && socket_->is_open() && socket_->get_executor() == executor) return {};
  // Never let a descriptor object close libpq's socket: release, then rebuild.
  if (socket_ && socket_->is_open()) socket_->release();
  socket_.emplace(executor);
  boost::system::error_code ec;
  socket_->assign(PQsocket(conn_.get()), ec);
  if (ec) {
    socket_.reset();
    return unknown(fmt::format("cannot watch the connection's socket: {}", ec.message()));
  }
  return {};
}

net::awaitable<Result<std::unique_ptr<Connection>, Error>> Connection::connect(ConnectionSettings settings,
                                                                               net::any_io_executor executor) {
  auto target = co_await resolve(settings, executor);
  if (!target) co_return target.error();

  const std::string port = std::to_string(settings.port);
  // No TLS: a server that insists on it refuses us, as required. GSSAPI
  // encryption is switched off too, so nothing but a plain session is tried.
  std::array<const char*, 9> keys{"host", "port", "dbname", "user", "password", "sslmode", "gssencmode", nullptr,
                                  nullptr};
  std::array<const char*, 9> values{target->host.c_str(),    port.c_str(),     settings.dbname.c_str(),
                                    settings.user.c_str(),   settings.password.c_str(), "disable",
                                    "disable",               nullptr,          nullptr};
  if (!target->hostaddr.empty()) {
    keys[7] = "hostaddr";
    values[7] = target->hostaddr.c_str();
  }

  PgConnPtr conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) co_return unknown("out of memory allocating a connection");
  if (PQstatus(conn.get()) == CONNECTION_BAD) co_return unknown(trimmed_message(PQerrorMessage(conn.get())));
  PQsetNoticeReceiver(conn.get(), ignore_notice, nullptr);

  // The first poll is due once the socket is writable (libpq's documented start).
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) co_return unknown(trimmed_message(PQerrorMessage(conn.get())));
    // PQconnectPoll may have replaced the socket: look it up for every wait.
    BorrowedSocket socket(executor);
    boost::system::error_code ec;
    socket.descriptor().assign(PQsocket(conn.get()), ec);
    if (ec) co_return unknown(fmt::format("cannot watch the connection's socket: {}", ec.message()));
    auto wait_type = polling == PGRES_POLLING_READING ? net::posix::descriptor_base::wait_read
                                                      : net::posix::descriptor_base::wait_write;
    auto [wait_ec] = co_await socket.descriptor().async_wait(wait_type, net::as_tuple(net::use_awaitable));
    if (wait_ec) co_return wait_failure(wait_ec);
    polling = PQconnectPoll(conn.get());
  }

  if (PQsetnonblocking(conn.get(), 1) != 0) co_return unknown(trimmed_message(PQerrorMessage(conn.get())));
  co_return std::unique_ptr<Connection>(new Connection(std::move(conn)));
}

Error Connection::client_error() const {
  std::string message = trimmed_message(PQerrorMessage(conn_.get()));
  return lost(message.empty() ? std::string("connection failure") : std::move(message));
}

Error Connection::statement_error(const PGresult* result) const {
  Error error = unknown(result_error_text(result));
  error.connection_failure =
      is_transient_state(PQresultErrorField(result, PG_DIAG_SQLSTATE)) || PQstatus(conn_.get()) == CONNECTION_BAD;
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
    auto [ec] = co_await socket_->async_wait(net::posix::descriptor_base::wait_write, net::as_tuple(net::use_awaitable));
    if (ec) co_return wait_failure(ec);
  }
  for (;;) {
    while (PQisBusy(conn)) {
      auto [ec] =
          co_await socket_->async_wait(net::posix::descriptor_base::wait_read, net::as_tuple(net::use_awaitable));
      if (ec) co_return wait_failure(ec);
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
  PGconn* conn = conn_.get();
  if (!PQenterPipelineMode(conn)) co_return client_error();
  // From the first send until the sync is read the connection is mid-way; if
  // anything fails before that, it stays marked and is never lent again.
  in_operation_ = true;
  for (const auto& request : requests) {
    if (request.param_types.size() > static_cast<std::size_t>(INT_MAX)) co_return unknown("too many parameters");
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
  if (answers.size() != 2 * requests.size()) co_return unknown("incomplete answer to the statement preparation");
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

net::awaitable<Result<PgResult, Error>> Connection::execute(const PreparedStatement& statement, const Params& params) {
  if (params.size() != statement.param_types.size()) {
    co_return unknown(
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
      co_return unknown(fmt::format("parameter ${} is too large to send ({} bytes)", i + 1, value->size()));
    }
    // A null pointer would send NULL: an empty text must still point somewhere.
    values[i] = value->data() != nullptr ? value->data() : "";
    lengths[i] = static_cast<int>(value->size());
  }

  const net::any_io_executor executor = co_await net::this_coro::executor;
  auto watched = watch_from(executor);
  if (!watched) co_return watched.error();
  PGconn* conn = conn_.get();
  if (!PQsendQueryPrepared(conn, statement.name.c_str(), static_cast<int>(count), values.data(), lengths.data(),
                           binary_formats.data(), 1)) {
    co_return client_error();
  }
  in_operation_ = true;
  Results results;
  auto exchanged = co_await exchange(Until::CommandEnd, results);
  if (!exchanged) co_return exchanged.error();
  in_operation_ = false;
  last_answer_ = std::chrono::steady_clock::now();

  for (auto& result : results) {
    ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) co_return statement_error(result.get());
  }
  if (results.empty()) co_return lost("the server sent no result");
  co_return std::move(results.front());
}

bool Connection::is_closed() {
  if (in_operation_) return true;
  PGconn* conn = conn_.get();
  if (PQstatus(conn) == CONNECTION_BAD) return true;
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
  return PQstatus(conn) == CONNECTION_BAD;
}

}  // namespace varrow::db::postgres
