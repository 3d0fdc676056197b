/*
 * Checks how a Config is built from YAML text, from variables laid over it, and from a separate
 * password file. Variables reach the parser through a lookup function made from a map, so the
 * process environment plays no part and each test states what is set. A refused variable costs a
 * warning and leaves its key at the earlier value, while a fault in YAML text makes parse_text
 * fail; parse_file answers the same fault with the defaults. Warnings are read from the shared log
 * capture for parse_file, and from a vector passed in for parse_text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <vector>

#include "config/config.hpp"
#include "config/password_file.hpp"
#include "support/log_capture.hpp"

using varrow::config::Config;
using varrow::testing::LogCapture;
using namespace std::chrono_literals;

namespace {

// The returned function owns the map by move, so it stays usable after the argument is gone. An
// unset name gives nullopt, which keeps it apart from a variable set to an empty text.
Config::Environment environment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// The process id in the name keeps test processes running side by side apart. Binary mode writes
// "\r\n" unchanged, which the password cases rely on. The stream is a temporary, so it is flushed
// and closed before the path is returned. The caller removes the file.
std::filesystem::path temp_file(const std::string& name, const std::string& content) {
  auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace

TEST(ConfigEnvironment, OverridesTakeThePlaceOfTheFileWithTheSameRules) {
  auto path = temp_file("varrow-env.yml", "db:\n  port: 5433\n  password: from-file\napi: [api.local, 9000]\n");
  auto& capture = LogCapture::instance();
  capture.clear();
  // The hexadecimal text 0x1F90 is 4096 + 3840 + 144 = 8080. VARROW_API_WS_PORT carries its own
  // quotes, so it reads as a string and fails on type, while 70000 is a number but above the port
  // limit of 65535. VARROW_DB_HOST_ and VARROW_DB_NAME match no key and pass without a warning.
  const Config c = Config::parse_file(path.string(), environment({
                                                         {"VARROW_DB_PASSWORD", "from-env"},
                                                         {"VARROW_API_PORT", "9100"},  // over a positional section
                                                         {"VARROW_HTTP_ADAPTER_PORT", "0x1F90"},
                                                         {"VARROW_NATS_TOPIC_PREFIX", "12"},  // any text is text
                                                         {"VARROW_ADMIN_HOST", "0.0.0.0"},
                                                         {"VARROW_RETENTION_MAX_AGE", "30d"},
                                                         {"VARROW_API_FEED", "nats"},
                                                         {"VARROW_NATS_QUEUE_GROUP", "workers"},
                                                         {"VARROW_DB_HOST_", "ignored"},
                                                         {"VARROW_API_WS_PORT", "\"8023\""},  // refused
                                                         {"VARROW_ADMIN_PORT", "70000"},      // refused
                                                         {"VARROW_DB_NAME", "not a key"},
                                                     }));
  // Removed before the first check, so that a fatal assertion cannot leave the file behind.
  std::filesystem::remove(path);
  EXPECT_EQ(c.db.port, 5433);
  EXPECT_EQ(c.db.password, "from-env");
  EXPECT_EQ(c.api.host, "api.local");
  EXPECT_EQ(c.api.port, 9100);
  EXPECT_EQ(c.api.ws_port, 8023);  // the file's (here the default)
  EXPECT_EQ(c.http_adapter.port, 8080);
  EXPECT_EQ(c.nats.topic_prefix, "12");
  EXPECT_EQ(c.admin.host, "0.0.0.0");
  EXPECT_EQ(c.admin.port, 8024);
  EXPECT_EQ(c.retention.max_age, std::chrono::seconds(30 * 86400));
  EXPECT_EQ(c.db.host, "localhost");
  EXPECT_EQ(c.api.feed, varrow::config::FeedSource::Nats);
  EXPECT_EQ(c.nats.queue_group, "workers");

  // One Warn line per refused variable, naming it; no line tells the password.
  auto records = capture.of_target("varrow::config");
  // Fatal, because the next lines index the records. The port of api is reported before that of
  // admin although the map sorts them the other way: a lookup function cannot be listed, so the
  // order is the one in which the parser asks.
  ASSERT_EQ(records.size(), 2u);
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(records[0].message.rfind("Ignoring VARROW_API_WS_PORT: invalid type", 0), 0u) << records[0].message;
  EXPECT_EQ(records[1].message.rfind("Ignoring VARROW_ADMIN_PORT: invalid value", 0), 0u) << records[1].message;
  EXPECT_FALSE(capture.contains("from-env"));
}

// The quoted port is a string, and that one fault discards the whole file, not just the key. The
// variable must still apply to the defaults put in its place, and likewise when the file does not
// exist.
TEST(ConfigEnvironment, OverridesApplyToTheDefaultsThatReplaceABadFile) {
  auto path = temp_file("varrow-env-bad.yml", "api:\n  port: \"8022\"\n");
  const Config c = Config::parse_file(path.string(), environment({{"VARROW_DB_PASSWORD", "secret"}}));
  std::filesystem::remove(path);
  Config expected = Config::defaults();
  expected.db.password = "secret";
  EXPECT_EQ(c, expected);
  EXPECT_EQ(Config::parse_file("/nonexistent/varrow.yml", environment({{"VARROW_DB_PASSWORD", "secret"}})), expected);
}

// The listings' own server takes variables VARROW_API_DB_<KEY>; one of them
// is enough to give it, the file's section or not.
TEST(ConfigEnvironment, ListingServerVariables) {
  // Throws on a failed parse because a fatal gtest assertion cannot be used in a function that
  // returns a value; gtest reports the exception as a failure of the test.
  auto parse = [](const char* yaml, std::map<std::string, std::string> variables) {
    std::vector<std::string> warnings;
    auto parsed = Config::parse_text(yaml, environment(std::move(variables)), warnings);
    if (!parsed) throw std::runtime_error(parsed.error());
    return std::pair{*parsed, warnings};
  };
  const auto db_defaults = varrow::config::generate_default_sub_config<varrow::config::DbConfig>();

  // Neither variable may create the section: VARROW_DB_HOST belongs to the main server, and
  // VARROW_API_DB names the section without a key.
  auto [none, none_warnings] = parse("{}", {{"VARROW_DB_HOST", "primary"}, {"VARROW_API_DB", "replica"}});
  EXPECT_FALSE(none.api.db.has_value());
  EXPECT_TRUE(none_warnings.empty());

  auto [given, given_warnings] = parse("{}", {{"VARROW_API_DB_HOST", "replica"}, {"VARROW_API_DB_PORT", "5433"}});
  ASSERT_TRUE(given.api.db.has_value());
  auto expected = db_defaults;
  expected.host = "replica";
  expected.port = 5433;
  EXPECT_EQ(*given.api.db, expected);
  // The listing server's variables must not leak into the main server's section.
  EXPECT_EQ(given.db, db_defaults);

  // All three sources meet here: the host stays from the file, the password "a" gives way to "b",
  // and the refused port "x" falls back to the default with one warning.
  auto [file, file_warnings] =
      parse("api: {db: {host: replica, password: a}}", {{"VARROW_API_DB_PASSWORD", "b"}, {"VARROW_API_DB_PORT", "x"}});
  ASSERT_TRUE(file.api.db.has_value());
  EXPECT_EQ(file.api.db->host, "replica");
  EXPECT_EQ(file.api.db->password, "b");
  EXPECT_EQ(file.api.db->port, db_defaults.port);
  ASSERT_EQ(file_warnings.size(), 1u);
  EXPECT_EQ(file_warnings[0].rfind("Ignoring VARROW_API_DB_PORT: invalid type", 0), 0u) << file_warnings[0];

  // A refused variable still asks for the server: it is given, that key at
  // its default, with the warning.
  auto [refused, refused_warnings] = parse("{}", {{"VARROW_API_DB_PORT", "x"}});
  EXPECT_EQ(refused_warnings.size(), 1u);
  ASSERT_TRUE(refused.api.db.has_value());
  EXPECT_EQ(*refused.api.db, db_defaults);
}

TEST(ConfigRetention, MaxAgeTexts) {
  struct Case {
    const char* yaml;
    std::optional<std::chrono::seconds> max_age;
  };
  // An absent key and the word off both give nullopt, meaning no maximum age. The units are s, m,
  // h, d and w, so 2w is 14 days or 1209600 seconds.
  for (const Case& c : {Case{"{}", std::nullopt}, Case{"retention: {max_age: off}", std::nullopt},
                        Case{"retention: {max_age: 90s}", 90s}, Case{"retention: {max_age: 15m}", 15min},
                        Case{"retention: {max_age: 12h}", 12h}, Case{"retention: {max_age: 30d}", 30 * 24h},
                        Case{"retention: {max_age: 2w}", 14 * 24h}}) {
    auto parsed = Config::parse_text(c.yaml);
    ASSERT_TRUE(parsed.has_value()) << c.yaml << parsed.error();
    EXPECT_EQ(parsed->retention.max_age, c.max_age) << c.yaml;
  }
  // Zero, a negative count, a missing unit, a space before the unit, an unknown unit, a list and
  // an empty text all fail. The long count is about 8.64e18 seconds, which still fits a signed
  // 64-bit integer, so an overflow check on seconds alone would let it through.
  for (const char* yaml : {"retention: {max_age: 0d}", "retention: {max_age: -1d}", "retention: {max_age: 30}",
                           "retention: {max_age: 30 d}", "retention: {max_age: 1y}", "retention: {max_age: [1d]}",
                           "retention: {max_age: 99999999999999d}", "retention: {max_age: ''}"}) {
    EXPECT_FALSE(Config::parse_text(yaml).has_value()) << yaml;
  }
}

TEST(ConfigRetention, PartitionSettings) {
  using varrow::config::PartitionExpiry;
  using varrow::config::RetentionConfig;
  struct Case {
    const char* yaml;
    std::uint64_t ahead;
    PartitionExpiry expiry;
  };
  for (const Case& c :
       {Case{"{}", RetentionConfig::default_partitions_ahead, PartitionExpiry::Exact},
        Case{"retention: {partitions_ahead: 0}", 0, PartitionExpiry::Exact},
        Case{"retention: {partitions_ahead: 90, partition_expiry: whole_days}", 90, PartitionExpiry::WholeDays},
        Case{"retention: [7d, 5, exact]", 5, PartitionExpiry::Exact}}) {
    auto parsed = Config::parse_text(c.yaml);
    ASSERT_TRUE(parsed.has_value()) << c.yaml << parsed.error();
    EXPECT_EQ(parsed->retention.partitions_ahead, c.ahead) << c.yaml;
    EXPECT_EQ(parsed->retention.partition_expiry, c.expiry) << c.yaml;
  }
  // 90 passed above and 91 fails here, so the upper limit is inclusive. The quoted '3' fails
  // because a string is not converted to a number.
  for (const char* yaml :
       {"retention: {partitions_ahead: 91}", "retention: {partitions_ahead: -1}", "retention: {partitions_ahead: '3'}",
        "retention: {partition_expiry: days}", "retention: {partition_expiry: [exact]}"}) {
    EXPECT_FALSE(Config::parse_text(yaml).has_value()) << yaml;
  }
}

TEST(ConfigPasswordFile, ReplacesThePasswordWithTheFileLessOneLineBreak) {
  struct Case {
    std::string content;
    std::string password;
  };
  // Just one trailing "\n" or "\r\n" goes. Inner line breaks, spaces and a second trailing break
  // belong to the password, so " spaced \n\n" becomes " spaced \n".
  for (const Case& c : {Case{"s3cret\n", "s3cret"}, Case{"s3cret\r\n", "s3cret"}, Case{"s3cret", "s3cret"},
                        Case{"two\nlines\n", "two\nlines"}, Case{" spaced \n\n", " spaced \n"}}) {
    auto path = temp_file("varrow-password", c.content);
    varrow::config::DbConfig db = Config::defaults().db;
    db.password_file = path.string();
    ASSERT_TRUE(varrow::config::read_password_file(db).has_value());
    EXPECT_EQ(db.password, c.password);
    std::filesystem::remove(path);
  }

  // With no password file configured the call succeeds and leaves the password as it was.
  varrow::config::DbConfig unset = Config::defaults().db;
  ASSERT_TRUE(varrow::config::read_password_file(unset).has_value());
  EXPECT_EQ(unset.password, "brindlex");

  // Failures name the file and the reason, never the content.
  auto large = temp_file("varrow-password-large", std::string(5000, 'x'));
  // The explicit length 5 keeps the NUL and what follows; built from the literal alone, the string
  // would end after "ab".
  auto with_nul = temp_file("varrow-password-nul", std::string("ab\0cd", 5));
  // Four ways to fail: a missing file, one that is too large, one with a NUL byte, and a
  // directory.
  for (const auto& path :
       {std::filesystem::path("/nonexistent/password"), large, with_nul, std::filesystem::temp_directory_path()}) {
    varrow::config::DbConfig db = Config::defaults().db;
    db.password_file = path.string();
    auto read = varrow::config::read_password_file(db);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().rfind(path.string() + ": ", 0), 0u) << read.error();
    EXPECT_EQ(read.error().find("xxx"), std::string::npos);
    // A failed read must leave the earlier password in place.
    EXPECT_EQ(db.password, "brindlex");
  }
  std::filesystem::remove(large);
  std::filesystem::remove(with_nul);
}

// The syslog section is off unless the file has it or a variable
// VARROW_SYSLOG_<KEY> sets one of its keys; each port only when given.
TEST(ConfigSyslog, OptInSectionPortsAndZone) {
  auto parse = [](const char* yaml, std::map<std::string, std::string> variables = {}) {
    std::vector<std::string> warnings;
    return Config::parse_text(yaml, environment(std::move(variables)), warnings);
  };
  EXPECT_FALSE(parse("{}")->syslog.has_value());

  auto both = parse("syslog: {host: 0.0.0.0, tcp_port: 5140, udp_port: 5141, rfc3164_zone: '-05:30'}");
  // The first half checks that parsing succeeded and the second that the section exists; both are
  // needed before the double dereference below.
  ASSERT_TRUE(both && both->syslog);
  EXPECT_EQ(both->syslog->host, "0.0.0.0");
  EXPECT_EQ(both->syslog->tcp_port, std::optional<std::uint16_t>(5140));
  EXPECT_EQ(both->syslog->udp_port, std::optional<std::uint16_t>(5141));
  EXPECT_EQ(both->syslog->rfc3164_zone, "-05:30");
  EXPECT_EQ(both->syslog->max_message_bytes, varrow::config::SyslogConfig::default_max_message_bytes);

  // One port is enough for the section. The other stays empty instead of taking a default, so no
  // TCP port is implied.
  auto udp_only = parse("syslog: {udp_port: 514}");
  ASSERT_TRUE(udp_only && udp_only->syslog);
  EXPECT_FALSE(udp_only->syslog->tcp_port.has_value());
  EXPECT_EQ(udp_only->syslog->host, "localhost");
  EXPECT_EQ(udp_only->syslog->rfc3164_zone, "local");

  auto by_variable = parse("{}", {{"VARROW_SYSLOG_TCP_PORT", "5140"}});
  ASSERT_TRUE(by_variable && by_variable->syslog);
  EXPECT_EQ(by_variable->syslog->tcp_port, std::optional<std::uint16_t>(5140));

  // A port above 65535, a zone given by name, an offset of a full day, a message limit that is too
  // small, and a plain number where the section should be.
  for (const char* refused : {"syslog: {tcp_port: 70000}", "syslog: {rfc3164_zone: Europe/Paris}",
                              "syslog: {rfc3164_zone: '+24:00'}", "syslog: {max_message_bytes: 10}", "syslog: 5"}) {
    EXPECT_FALSE(parse(refused)) << refused;
  }
}
