// The ingestion sources as the programs that people run speak them, against
// the built binary: each test checks the rows stored, not only the answers.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service_config.hpp"
#include "service_process.hpp"
#include "support/pg_fixture.hpp"
#include "support/ports.hpp"

using varrow::config::Config;
using varrow::testing::eventually;
using varrow::testing::free_port;
using varrow::testing::loopback_config_without_nats;
using varrow::testing::PgDatabase;
using varrow::testing::ServiceProcess;
using varrow::testing::stored_rows;
using varrow::testing::wait_ready;

namespace {

// A folder of the test's own for the files the clients read.
class Scratch {
 public:
  // The process id keeps parallel runs apart and the counter keeps tests of one process apart: the
  // third Scratch of process 4711 gets varrow-clients-4711-2.
  Scratch() {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("varrow-clients-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(dir_);
  }
  // The overload with an error code reports a failed removal there instead of throwing, which in a
  // destructor would end the test program.
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // The temporary stream is destroyed at the end of its statement, so the text is flushed and the
  // file closed before a client is started on it. An existing file of that name is replaced.
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  // A file that is missing or empty gives an empty string, so a client that wrote nothing shows up
  // as a failed comparison and not as an exception.
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Runs a shell command; its exit status.
int run(const std::string& command) {
  // `system` returns a wait status, not the exit code. For a pipeline the shell reports its last
  // command, and for a line ending in `& echo ...` it reports the echo.
  const int status = std::system(command.c_str());
  // A shell ended by a signal has no exit code; -1 can't be mistaken for one, as those run from 0
  // to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(IngestClients, CurlPostsAGzipBatchAndItsValidLinesAreStored) {
  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  ServiceProcess service(config);
  wait_ready(service);
  Scratch scratch;

  constexpr int kLines = 300;
  std::string batch;
  for (int i = 0; i < kLines; ++i) {
    if (i == 100) batch += "{\"msg\": \"no time, no app\"}\n";
    if (i == 200) batch += "\xff\xfe not UTF-8\n";
    batch += fmt::format(
        R"({{"lvl":{},"log_t":"2024-06-01T12:00:{:02}.5+02:00","app":"shipper","meta":{{"n":{}}},"msg":"line {}"}})",
        i % 4, i % 60, i, i);
    batch += '\n';
  }
  scratch.write("batch.ndjson", batch);
  const auto dir = scratch.dir().string();
  // Without `-f`, curl exits with 0 on an HTTP error too, so the status is written to a file of
  // its own and checked apart from the exit code. `--data-binary` is needed because plain `-d`
  // would strip line breaks from the compressed bytes.
  ASSERT_EQ(run(fmt::format("gzip -c '{0}/batch.ndjson' | curl -sS -o '{0}/answer' -w '%{{http_code}}' "
                            "-H 'Content-Type: application/x-ndjson' -H 'Content-Encoding: gzip' "
                            "--data-binary @- http://127.0.0.1:{1}/log > '{0}/status'",
                            dir, config.http_adapter.port)),
            0);
  EXPECT_EQ(scratch.read("status"), "201");
  auto account = nlohmann::json::parse(scratch.read("answer"));
  EXPECT_EQ(account.at("accepted"), kLines);
  EXPECT_EQ(account.at("rejected"), 2);
  EXPECT_EQ(account["errors"][0].at("line"), 101);
  EXPECT_EQ(account["errors"][1].at("line"), 202);

  ASSERT_TRUE(eventually([&] { return stored_rows(db) == kLines; })) << stored_rows(db);
  // In the batch's order, each line's own fields.
  EXPECT_EQ(
      db.query_value("SELECT string_agg(msg, ',' ORDER BY id) FROM (SELECT * FROM log_records ORDER BY id LIMIT 3) f"),
      "line 0,line 1,line 2");
  // Converting to UTC in the query keeps the text independent of the database session's time zone.
  EXPECT_EQ(db.query_value("SELECT concat_ws('|', level, app, metadata->>'n', to_char(log_t AT TIME ZONE 'UTC', "
                           "'YYYY-MM-DD HH24:MI:SS.MS')) FROM log_records WHERE msg = 'line 123'"),
            "3|shipper|123|2024-06-01 10:00:03.500");
}

// A test that needs other syslog settings changes them on the returned config before it constructs
// its ServiceProcess from it.
Config with_syslog(const PgDatabase& db) {
  Config config = loopback_config_without_nats(db);
  varrow::config::SyslogConfig syslog;
  syslog.host = "127.0.0.1";
  syslog.tcp_port = free_port();
  syslog.udp_port = free_port();
  syslog.rfc3164_zone = "+01:00";
  syslog.max_message_bytes = 64 * 1024;
  config.syslog = syslog;
  return config;
}

// level|app|msg|hostname|facility of the row that `where` picks.
std::string row(const PgDatabase& db, const std::string& where) {
  return db
      .query_value(
          "SELECT concat_ws('|', level, app, msg, metadata->>'hostname', metadata->>'facility') "
          "FROM log_records WHERE " +
          where)
      .value_or("<none>");
}

TEST(IngestClients, LoggerSendsRfc5424AndRfc3164OverTcpAndUdp) {
  PgDatabase db;
  Config config = with_syslog(db);
  config.syslog->rfc3164_zone = "local";  // logger writes the machine's own time
  ServiceProcess service(config);
  wait_ready(service);
  const auto tcp = *config.syslog->tcp_port;
  const auto udp = *config.syslog->udp_port;
  // The text stands between single quotes in the shell command, so it can't contain one itself.
  const auto logger = [](const std::string& options, const std::string& text) {
    return run(fmt::format("logger --server 127.0.0.1 {} '{}'", options, text));
  };
  ASSERT_EQ(logger(fmt::format("--port {} --tcp --rfc5424 -t tcpapp -p user.err", tcp), "over tcp 5424"), 0);
  // With `--octet-count` the message is framed by its length in front, where the call before
  // relies on the default framing; both have to work on the same TCP port.
  ASSERT_EQ(
      logger(fmt::format("--port {} --tcp --rfc5424 --octet-count -t counted -p local0.debug", tcp), "octet counted"),
      0);
  ASSERT_EQ(logger(fmt::format("--port {} --udp --rfc3164 -t udpapp -p daemon.warning", udp), "over udp 3164"), 0);
  ASSERT_EQ(logger(fmt::format("--port {} --udp --rfc5424 -t udp5424 -p user.notice", udp), "over udp 5424"), 0);
  ASSERT_TRUE(eventually([&] { return stored_rows(db) == 4; })) << stored_rows(db) << service.out();

  // The array starts zeroed and its last byte is never offered to `gethostname`, so the name is
  // terminated even if it had to be cut.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  const std::string host = name;
  // A name without a dot stays whole, since `find` then returns npos: "box.lan" becomes "box", and
  // "box" stays "box".
  const std::string short_host = host.substr(0, host.find('.'));
  EXPECT_EQ(row(db, "app = 'tcpapp'"), fmt::format("3|tcpapp|over tcp 5424|{}|user", host));
  EXPECT_EQ(row(db, "app = 'counted'"), fmt::format("0|counted|octet counted|{}|local0", host));
  EXPECT_EQ(row(db, "app = 'udp5424'"), fmt::format("1|udp5424|over udp 5424|{}|user", host));
  EXPECT_EQ(row(db, "app = 'udpapp'"), fmt::format("2|udpapp|over udp 3164|{}|daemon", short_host));
  // Every time, the 3164 one (no year, no zone) included, is the time of sending.
  EXPECT_EQ(db.query_value("SELECT bool_and(abs(extract(epoch FROM (log_t - now()))) < 120) FROM log_records"), "t");
}

TEST(IngestClients, HostileSyslogInputIsCountedAndTheValidMessagesAroundItAreStored) {
  PgDatabase db;
  Config config = with_syslog(db);
  // Well under the 1 MB line (1,048,576 bytes) and the announced 99,999,999 bytes, but above the
  // longest random datagram of 1,499 bytes, so that size is not what makes those datagrams
  // unparsable.
  config.syslog->max_message_bytes = 4096;
  ServiceProcess service(config);
  wait_ready(service);
  Scratch scratch;
  const auto tcp = *config.syslog->tcp_port;
  const auto udp = *config.syslog->udp_port;
  // One connection: a valid line, a line of 1 MB, a valid line, then an
  // octet count far past the largest message, after which nothing is read.
  const std::string stream = "<13>1 - - before - - - kept 1\n" + std::string(1 << 20, 'x') +
                             "\n<13>1 - - after - - - kept 2\n99999999 <13>1 - - lost - - - never\n";
  scratch.write("stream", stream);
  // `shutdown(1)` ends the sending side only; `recv` then blocks until the service answers or
  // closes, so the client doesn't leave while its input is still being read. An exception in
  // Python gives a nonzero exit status and fails the assertion.
  ASSERT_EQ(run(fmt::format("python3 -c 'import socket,sys; s=socket.create_connection((\"127.0.0.1\",{})); "
                            "s.sendall(open(sys.argv[1],\"rb\").read()); s.shutdown(1); s.recv(1)' '{}/stream'",
                            tcp, scratch.dir().string())),
            0);
  // Datagrams of random bytes, and a valid one after them.
  ASSERT_EQ(
      run(fmt::format("python3 -c 'import socket,random; r=random.Random(7); "
                      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
                      "[s.sendto(bytes(r.randrange(1,256) for _ in range(r.randrange(1,1500))),(\"127.0.0.1\",{0})) "
                      "for _ in range(20)]; s.sendto(b\"<14>1 - - udp - - - kept 3\",(\"127.0.0.1\",{0}))'",
                      udp)),
      0);
  // Two rows from the TCP stream, twenty from the random datagrams and one from the valid datagram
  // make 23.
  ASSERT_TRUE(eventually([&] { return stored_rows(db) >= 23; })) << stored_rows(db);
  EXPECT_EQ(db.query_value("SELECT string_agg(msg, ',' ORDER BY msg) FROM log_records WHERE msg LIKE 'kept %'"),
            "kept 1,kept 2,kept 3");
  // A datagram that can't be parsed is kept as a row marked `unparsed`, not dropped, so all twenty
  // must be found.
  EXPECT_EQ(
      db.query_value("SELECT count(*) FROM log_records WHERE app = 'syslog' AND metadata @> '{\"unparsed\":true}'"),
      "20");
  EXPECT_EQ(db.query_value("SELECT count(*) FROM log_records WHERE app = 'lost'"), "0");
  EXPECT_TRUE(service.running());
}

TEST(IngestClients, RsyslogForwardsAFilesLinesWithOmfwd) {
  // A missing rsyslogd fails the test instead of skipping it, so an incomplete setup doesn't pass
  // for a good run.
  if (run("command -v rsyslogd >/dev/null") != 0) GTEST_FAIL() << "rsyslogd is not installed (scripts/install-deps.sh)";
  PgDatabase db;
  Config config = with_syslog(db);
  ServiceProcess service(config);
  wait_ready(service);
  Scratch scratch;
  const auto dir = scratch.dir().string();
  // The file exists and is empty before rsyslogd starts, so the fifty lines appended later are the
  // only ones it has to forward.
  scratch.write("app.log", "");
  // A private instance: its own configuration, work folder and pid file, no
  // system socket.
  scratch.write("rsyslog.conf", fmt::format(R"(global(workDirectory="{0}")
module(load="imfile")
input(type="imfile" file="{0}/app.log" tag="fileapp" severity="warning" facility="local3")
action(type="omfwd" target="127.0.0.1" port="{1}" protocol="tcp" template="RSYSLOG_SyslogProtocol23Format")
)",
                                            dir, *config.syslog->tcp_port));
  // `-n` keeps rsyslogd in the foreground of its background job, so `$!` is the process to kill
  // later. The exit status is that of the echo and says nothing about rsyslogd; the wait for its
  // pid file does.
  ASSERT_EQ(run(fmt::format("rsyslogd -n -f '{0}/rsyslog.conf' -i '{0}/rsyslog.pid' > '{0}/rsyslog.out' 2>&1 & "
                            "echo $! > '{0}/rsyslog.launcher'",
                            dir)),
            0);
  // Declared after `scratch`, so it is destroyed first and can still read the launcher file before
  // the folder is removed. It also runs when an assertion leaves the test early.
  struct Stop {
    std::string dir;
    ~Stop() { run(fmt::format("kill $(cat '{}/rsyslog.launcher') 2>/dev/null", dir)); }
  } stop{dir};
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(scratch.dir() / "rsyslog.pid"); }))
      << scratch.read("rsyslog.out");
  std::string lines;
  for (int i = 0; i < 50; ++i) lines += fmt::format("file line {}\n", i);
  // Opened for appending, because `Scratch::write` would truncate the file that rsyslogd is
  // following.
  std::ofstream(scratch.dir() / "app.log", std::ios::app) << lines;
  ASSERT_TRUE(eventually([&] { return stored_rows(db) == 50; }, std::chrono::seconds(30)))
      << stored_rows(db) << scratch.read("rsyslog.out");
  EXPECT_EQ(db.query_value("SELECT count(*) FROM log_records WHERE app = 'fileapp' AND level = 2 "
                           "AND metadata->>'facility' = 'local3'"),
            "50");
  EXPECT_EQ(db.query_value("SELECT string_agg(msg, ',' ORDER BY id) FROM (SELECT * FROM log_records ORDER BY id "
                           "LIMIT 2) f"),
            "file line 0,file line 1");
}

const std::filesystem::path otlp_dir = std::filesystem::path(VARROW_SOURCE_DIR) / "tests" / "otlp";

TEST(IngestClients, OpenTelemetryJavaScriptExportersStoreTheirRecords) {
  // Checked first so that missing packages are reported as such and not as a module error from
  // node.
  ASSERT_TRUE(std::filesystem::exists(otlp_dir / "node_modules" / "@opentelemetry" / "sdk-logs"))
      << "the OTLP test's npm packages are missing: run scripts/install-deps.sh";
  PgDatabase db;
  Config config = loopback_config_without_nats(db);
  ServiceProcess service(config);
  wait_ready(service);
  Scratch scratch;
  int expected = 0;
  for (const char* protocol : {"json", "proto"}) {
    SCOPED_TRACE(protocol);
    const auto output = scratch.dir() / fmt::format("node-{}.out", protocol);
    // The script runs from its own folder, where its `node_modules` is. `timeout` turns a hanging
    // export into a nonzero status, and the captured output is then printed.
    ASSERT_EQ(run(fmt::format("cd '{}' && VARROW_OTLP_URL=http://127.0.0.1:{}/v1/logs timeout 60 node export_test.mjs "
                              "{} > '{}' 2>&1",
                              otlp_dir.string(), config.http_adapter.port, protocol, output.string())),
              0)
        << scratch.read(output.filename().string());
    // Each run adds 250 bulk records and the three looked up by name below. The rows stay in the
    // same database, so the total is 253 after the first protocol and 506 after the second; the
    // app name tells the runs apart.
    expected += 253;
    ASSERT_TRUE(eventually([&] { return stored_rows(db) == expected; })) << stored_rows(db);
    const std::string app = fmt::format("otel-{}", protocol);
    const auto value = [&](const std::string& column, const std::string& msg) {
      return db.query_value(fmt::format("SELECT {} FROM log_records WHERE app = '{}' AND msg = '{}'", column, app, msg))
          .value_or("<none>");
    };
    EXPECT_EQ(value("level", "stock low"), "2");
    EXPECT_EQ(value("metadata->'attributes'->>'sku'", "stock low"), "A-1");
    EXPECT_EQ(value("metadata->>'scope'", "stock low"), "varrow.test");
    EXPECT_EQ(value("metadata->'resource'->>'deployment.environment'", "stock low"), "test");
    EXPECT_EQ(value("abs(extract(epoch FROM (log_t - now()))) < 120", "stock low"), "t");
    // The structured body is found by its exact stored text, so its key order and its lack of
    // spaces are part of what is checked.
    EXPECT_EQ(value("level", "{\"amount\":12.5,\"event\":\"paid\"}"), "0");
    EXPECT_EQ(value("level", "by text only"), "3");
    EXPECT_EQ(db.query_value(fmt::format("SELECT count(*) FROM log_records WHERE app = '{}' AND level = 1 "
                                         "AND msg LIKE 'bulk %'",
                                         app)),
              "250");
  }
}

}  // namespace
