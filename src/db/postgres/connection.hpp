#pragma once

// One PostgreSQL connection on libpq's non-blocking API, driven by Asio.
//
// libpq owns the socket and does all protocol work; Asio only tells us when
// the socket is ready. Every operation drives the socket itself from start to
// end (send, flush, read until the last result), so no separate task reads or
// writes for a connection: between operations a connection has nothing to do,
// and an idle connection that the server closed is noticed by is_closed().
//
// Error contract: no function here throws for anything the server or the
// network does; failures come back as db::Error of kind Unknown with libpq's
// or the server's text, marked `connection_failure` when the connection
// rather than the statement failed (lost, timed out, never made).
//
// Every operation, connecting included, has a deadline when the settings
// give one: past it the connection is abandoned for good (is_closed() holds)
// and the operation fails as a connection failure, so a silent network
// cannot hold a borrower for ever. TCP keep-alives and a TCP user time-out
// let the kernel notice a dead peer on an idle connection too.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/container/small_vector.hpp>

#include <libpq-fe.h>

#include "config/db.hpp"
#include "db/error.hpp"
#include "db/postgres/binary.hpp"
#include "db/postgres/handles.hpp"
#include "db/postgres/statement.hpp"
#include "model/result.hpp"

namespace varrow::db::postgres {

// Where and as whom to connect; nothing else is ever set. A host beginning
// with "/" is the directory of the server's Unix-domain socket.
struct ConnectionSettings {
  std::string host;
  std::uint16_t port = config::DbConfig::default_port;
  std::string dbname;
  std::string user;
  std::string password;
  // Deadline of each operation; zero waits without limit.
  std::chrono::milliseconds operation_timeout{0};
  config::SslMode sslmode = config::SslMode::Disable;
  std::string sslrootcert;
  std::string sslcert;
  std::string sslkey;

  static ConnectionSettings from_config(const config::DbConfig& config);
};

class Connection {
 public:
  // Opens a connection: TLS as `settings.sslmode` says (none by default), no
  // GSSAPI encryption, and no other setting than those of `settings`. While connecting, socket readiness is
  // awaited through `executor`'s reactor; host names are resolved without
  // blocking the thread. Later operations watch the socket through the
  // reactor of whichever executor runs them.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>, Error>> connect(
      ConnectionSettings settings, boost::asio::any_io_executor executor);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares every statement and learns its parameter types in one round
  // trip: all requests are sent before any answer is read (pipeline mode).
  // Fails with the first failure; then none of them is usable.
  boost::asio::awaitable<Result<std::vector<PreparedStatement>, Error>> prepare(std::vector<PrepareRequest> requests);

  // Runs a prepared statement with binary results. The result holds rows or
  // a command status; a failed statement is an Error.
  boost::asio::awaitable<Result<PgResult, Error>> execute(const PreparedStatement& statement, const Params& params);

  // Runs one statement without parameters or result rows (a SET, say).
  boost::asio::awaitable<Result<void, Error>> run(const std::string& sql);

  // True when the connection cannot serve another operation: the server or
  // the network closed it, or an operation was abandoned half-way. Sends
  // nothing: only input that already arrived is read, and none is looked for
  // within a moment (200 microseconds) of the last answer.
  bool is_closed();

  // True while a transaction block is open (or failed and not yet ended).
  bool in_transaction() const { return PQtransactionStatus(conn_.get()) != PQTRANS_IDLE; }

  // The server process serving this connection.
  int backend_pid() const { return PQbackendPID(conn_.get()); }

 private:
  Connection(PgConn conn, std::chrono::milliseconds operation_timeout);

  // Moves the watch on the socket to `executor`'s reactor unless it is there.
  Result<void, Error> watch_from(const boost::asio::any_io_executor& executor);
  // Starts an operation's clock.
  void start_deadline();
  // Waits until the socket is ready for `type`, or fails: the wait failed,
  // or the deadline passed (the connection is then abandoned).
  boost::asio::awaitable<Result<void, Error>> wait(boost::asio::posix::descriptor_base::wait_type type);
  // Gives the connection up: it is never lent again.
  void abandon();

  using Results = boost::container::small_vector<PgResult, 4>;
  enum class Until { CommandEnd, PipelineSync };
  // Sends what the send calls queued, then collects every result up to the
  // end of the command, or in pipeline mode up to the sync (not kept).
  boost::asio::awaitable<Result<void, Error>> exchange(Until until, Results& results);
  // After one command was sent: collects its results and fails with the
  // first that failed. The connection is mid-way until the last is read.
  boost::asio::awaitable<Result<void, Error>> finish_command(Results& results);
  Error client_error();
  Error statement_error(const PGresult* result) const;

  PgConn conn_;
  // A dup of libpq's socket, owned and closed by Asio. libpq closes its
  // socket by itself when the server goes away; Asio watches the dup, so no
  // other socket can ever share the number it registered. Watched by the
  // reactor of the borrower's own executor, so a wait completes on the thread
  // that waits instead of taking a detour through another thread.
  std::optional<boost::asio::posix::stream_descriptor> socket_;
  const std::chrono::milliseconds operation_timeout_;
  // When the running operation is abandoned; unset without a time limit.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  // Set while an operation has sent something it has not read the end of.
  bool in_operation_ = false;
  // When the last operation read its final answer.
  std::chrono::steady_clock::time_point last_answer_{};
};

// The failure text of a result ("ERROR: relation ... does not exist"); never
// empty for a failed result.
std::string result_error_text(const PGresult* result);

}  // namespace varrow::db::postgres
