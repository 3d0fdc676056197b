#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "config/config.hpp"
#include "support/log_capture.hpp"

using varrow::config::Config;
using varrow::testing::LogCapture;

namespace {

Config with(const std::function<void(Config&)>& change) {
  Config c = Config::defaults();
  change(c);
  return c;
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    path_ = std::filesystem::temp_directory_path() /
            ("varrow-config-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".yml");
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

}  // namespace

TEST(Config, DefaultsMatchTheDocumentedValues) {
  Config c = Config::defaults();
  EXPECT_EQ(c.nats.host, "localhost");
  EXPECT_EQ(c.nats.port, 4222);
  EXPECT_EQ(c.nats.topic_prefix, "vrow.message.");
  EXPECT_EQ(c.db.host, "localhost");
  EXPECT_EQ(c.db.port, 5432);
  EXPECT_EQ(c.db.database, "vrow");
  EXPECT_EQ(c.db.username, "postgres");
  EXPECT_EQ(c.db.password, "brindlex");
  EXPECT_EQ(c.api.host, "localhost");
  EXPECT_EQ(c.api.port, 8022);
  EXPECT_EQ(c.api.ws_host, "localhost");
  EXPECT_EQ(c.api.ws_port, 8023);
  EXPECT_EQ(c.http_adapter.host, "localhost");
  EXPECT_EQ(c.http_adapter.port, 8021);
  EXPECT_EQ(c.http_adapter.ack, varrow::config::AckMode::Accepted);
  EXPECT_EQ(c.http_adapter.ack_timeout_s, 0u);
  EXPECT_EQ(c.db.operation_timeout_s, 30u);
  EXPECT_EQ(c.api.query_timeout_s, 10u);
  EXPECT_EQ(c.nats.queue_group, "");
  EXPECT_FALSE(c.nats.jetstream.has_value());
  EXPECT_EQ(c.api.feed, varrow::config::FeedSource::Local);
  EXPECT_FALSE(c.api.db.has_value());
}

TEST(Config, AcceptedTexts) {
  struct Case {
    const char* yaml;
    Config expected;
  };
  const Case cases[] = {
      {"{}", Config::defaults()},
      {"db:\n  port: 5433\n", with([](Config& c) { c.db.port = 5433; })},
      {"db:\n  password: 12345\n", with([](Config& c) { c.db.password = "12345"; })},
      {"db:\n  password: true\n  username: 'admin'\n", with([](Config& c) {
         c.db.password = "true";
         c.db.username = "admin";
       })},
      {"api: {}\nhttp_adapter: {port: 0}\n", with([](Config& c) { c.http_adapter.port = 0; })},
      {"api:\n  ws_port: 65535\n  colour: blue\nlogging:\n  - anything: [1, 2]\n",
       with([](Config& c) { c.api.ws_port = 65535; })},
      {"nats:\n  unknown: 1\n  unknown: 2\n", Config::defaults()},
      {"nats: [nats.local, 4333]\n", with([](Config& c) {
         c.nats.host = "nats.local";
         c.nats.port = 4333;
       })},
      {"- {}\n- [db.local]\n", with([](Config& c) { c.db.host = "db.local"; })},
      {"api:\n  port: 0x1F90\n", with([](Config& c) { c.api.port = 8080; })},
      {"# comment\nnats:\n  topic_prefix: logs\n", with([](Config& c) { c.nats.topic_prefix = "logs"; })},
      // The words the YAML reader takes for null are texts as written.
      {"db:\n  password: null\n  username: ~\n", with([](Config& c) {
         c.db.password = "null";
         c.db.username = "~";
       })},
      {"db: {password: NULL, username: Null}\n", with([](Config& c) {
         c.db.password = "NULL";
         c.db.username = "Null";
       })},
      {"# \xc3\xa9t\xc3\xa9\nnats: [~, 4222, null]  # c\n", with([](Config& c) {
         c.nats.host = "~";
         c.nats.topic_prefix = "null";
       })},
      {"db:\n  password: null # comment\n  null: 1\n", with([](Config& c) { c.db.password = "null"; })},
      // The listings' own server: a db section of its own, at db's defaults
      // where it says nothing.
      {"db: {host: primary}\napi:\n  db:\n    host: replica\n    port: 5433\n", with([](Config& c) {
         c.db.host = "primary";
         c.api.db = varrow::config::generate_default_sub_config<varrow::config::DbConfig>();
         c.api.db->host = "replica";
         c.api.db->port = 5433;
       })},
      {"api: {db: {}}\n",
       with([](Config& c) { c.api.db = varrow::config::generate_default_sub_config<varrow::config::DbConfig>(); })},
      {"db: {operation_timeout_s: 5}\napi: {query_timeout_s: 0}\n", with([](Config& c) {
         c.db.operation_timeout_s = 5;
         c.api.query_timeout_s = 0;
       })},
      {"http_adapter: {ack: stored, ack_timeout_s: 5, max_decompressed_bytes: 1048576}\n", with([](Config& c) {
         c.http_adapter.ack = varrow::config::AckMode::Stored;
         c.http_adapter.ack_timeout_s = 5;
         c.http_adapter.max_decompressed_bytes = 1048576;
       })},
      {"nats: {queue_group: varrow-1}\napi: {feed: nats}\n", with([](Config& c) {
         c.nats.queue_group = "varrow-1";
         c.api.feed = varrow::config::FeedSource::Nats;
       })},
      // Aliases: a document that holds itself, and one that reaches the same
      // containers along 10^9 paths; each container is read once.
      {"&d\n: *d\n", Config::defaults()},
      {"db: &s {port: 5433, self: *s, list: &l [*l, *s]}\n", with([](Config& c) { c.db.port = 5433; })},
      {"a: &a [x, x, x, x, x, x, x, x, x, x]\n"
       "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
       "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
       "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n"
       "h: &h [*g, *g, *g, *g, *g, *g, *g, *g, *g, *g]\n"
       "i: &i [*h, *h, *h, *h, *h, *h, *h, *h, *h, *h]\n",
       Config::defaults()},
      // Escapes of a double-quoted text name characters, kept in UTF-8: the
      // YAML library writes \N and \_ as bare bytes, which are no UTF-8.
      {"nats:\n topic_prefix: \"ppi:*a[.h t\\_!d021\n", with([](Config& c) {
         c.nats.topic_prefix = "ppi:*a[.h t\u00a0!d021 ";  // the unclosed text ends at the end, its line break folded
       })},
      {"db: {password: \"\\N\\_\\L\\P\\x41\\u00e9\\U0001F600\\_\u00a0\"}\n",
       with([](Config& c) { c.db.password = "\u0085\u00a0\u2028\u2029A\u00e9\U0001F600\u00a0\u00a0"; })},
      // Durable ingestion: present only when asked for, at its defaults where
      // it says nothing.
      {"nats: {jetstream: {}}\n", with([](Config& c) { c.nats.jetstream = varrow::config::JetStreamConfig{}; })},
      {"nats:\n  jetstream:\n    stream: LOGS\n    consumer: storers-1\n    create: true\n", with([](Config& c) {
         c.nats.jetstream = varrow::config::JetStreamConfig{"LOGS", "storers-1", true};
       })},
      {"api: {feed: local}\nnats: [h, 1, p, q]\n", with([](Config& c) {
         c.nats.host = "h";
         c.nats.port = 1;
         c.nats.topic_prefix = "p";
         c.nats.queue_group = "q";
       })},
  };
  for (const auto& c : cases) {
    auto parsed = Config::parse_text(c.yaml);
    ASSERT_TRUE(parsed.has_value()) << c.yaml << "\n" << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.yaml;
  }
}

TEST(Config, RejectedTexts) {
  const char* cases[] = {
      "",                                  // no document
      "# only a comment\n",                //
      "a: 1\n---\nb: 2\n",                 // two documents
      "db:\n",                             // section without a value
      "db: 5\n",                           // section as a scalar
      "api:\n  port: \"8022\"\n",          // quoted number
      "api:\n  port: -1\n",                //
      "api:\n  port: 65536\n",             //
      "api:\n  port: 80.5\n",              //
      "api:\n  port: eighty\n",            //
      "db:\n  host:\n",                    // text key without a value
      "db:\n  host:\n  null: 1\n",         // ... followed by a key that reads as null
      "db:\n  host:\n  ~: 1\n",            //
      "db: {host: , port: 1}\n",           //
      "db: null\n",                        // section as a null word
      "api:\n  port: null\n",              // port as a null word
      "api: {query_timeout_s: -1}\n",      // time limits are whole seconds, 0 to 2147483
      "api: {query_timeout_s: '10'}\n",    //
      "db: {operation_timeout_s: 2.5}\n",  //
      "db: {operation_timeout_s: 2147484}\n",
      "http_adapter: {ack_timeout_s: -1}\n",             //
      "http_adapter: {ack_timeout_s: 1.5}\n",            //
      "http_adapter: {max_decompressed_bytes: 1023}\n",  // a cap below a kilobyte refuses every batch
      "api:\n  db:\n",                                   // the listings' server: the same rules as db
      "api: {db: 5}\n",                                  //
      "api: {db: {port: '5433'}}\n",                     //
      "api: {db: {port: 1, port: 2}}\n",                 //
      "db:\n  host: [a, b]\n",                           // text key given a sequence
      "db:\n  host: {a: b}\n",                           //
      "db:\n  port: 1\n  port: 2\n",                     // defined key twice
      "db: {}\ndb: {}\n",                                // section twice
      "admin: [h, 1, extra]\n",                          // more positional values than keys
      "api: {feed: remote}\n",                           // feed is local or nats
      "api: {feed: Nats}\n",                             //
      "api: {feed: [nats]}\n",                           //
      "nats: {jetstream: {stream: a.b}}\n",              // a stream or consumer name has no dots,
      "nats: {jetstream: {consumer: 'a b'}}\n",          // spaces,
      "nats: {jetstream: {consumer: 'x>'}}\n",           // wildcards
      "nats: {jetstream: {stream: ''}}\n",               // and is not empty
      "nats: {jetstream: {create: yes}}\n",              // create is true or false
      "nats: {jetstream: 5}\n",                          //
      "nats: {queue_group: 'two words'}\n",              // a queue group is one word
      "nats: {queue_group: \"a\\tb\"}\n",                //
      "[{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}]\n",  // more sections than there
                                                                                             // are
      "just text\n",                                                                         // root not a mapping
      "db: {port: [\n",                                                                      // malformed YAML
      ",",  // once looped for ever in the YAML library
  };
  for (const char* yaml : cases) {
    auto parsed = Config::parse_text(yaml);
    EXPECT_FALSE(parsed.has_value()) << yaml;
    if (!parsed) EXPECT_FALSE(parsed.error().empty()) << yaml;
  }
  // A bad value names its key and position.
  auto quoted = Config::parse_text("api:\n  port: \"8022\"\n");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_NE(quoted.error().find("port"), std::string::npos) << quoted.error();
  EXPECT_NE(quoted.error().find("line 2"), std::string::npos) << quoted.error();
}

// A failure names a place inside the text. Characters a YAML stream may not
// hold are refused where they stand (the YAML library alone reads some of
// them as the end of the input and points past the text); a text that ends
// inside an escape is refused at its end.
TEST(Config, FailuresNameAPlaceInsideTheText) {
  struct Case {
    std::string yaml;
    const char* position;
  };
  const Case cases[] = {
      {std::string("\x04\x04\x04\x04\x04\x04\x04\x04\x04\0", 10), "line 1 column 1"},
      {std::string("abc\0\0", 5), "line 1 column 4"},
      {"db:\n  host: a\x01"
       "b\n",
       "line 2 column 10"},
      {"db:\n  password: \"x\x7f\"\n", "line 2 column 15"},
      {"api:\n  host: \xC2\x80\n", "line 2 column 9"},       // U+0080, a C1 control
      {"nats: {host: \xEF\xBF\xBE}\n", "line 1 column 14"},  // U+FFFE
      {"db:\n  host: \"\xff\"\n", "line 2 column 10"},       // not UTF-8
      {"db:\n  host: \"a\\", "line 2 column 12"},
      {"db: {port: [\n", "line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto parsed = Config::parse_text(c.yaml);
    ASSERT_FALSE(parsed.has_value()) << c.yaml;
    EXPECT_NE(parsed.error().find(c.position), std::string::npos) << parsed.error();
    EXPECT_TRUE(std::ranges::none_of(parsed.error(), [](char b) { return b >= 0 && b < 0x20; })) << parsed.error();
  }
  // Tab, line breaks, no-break space and characters beyond the BMP stay text.
  auto printable = Config::parse_text("db:\r\n  host: \"a\tb\xC2\xA0\xF0\x9F\x98\x80\"\n");
  ASSERT_TRUE(printable.has_value()) << printable.error();
  EXPECT_EQ(printable->db.host, "a\tb\xC2\xA0\xF0\x9F\x98\x80");
}

TEST(ConfigFile, EachFailureGivesDefaultsAndOneThreeLineWarning) {
  auto& capture = LogCapture::instance();
  TempFile empty("");
  TempFile quoted_port("db:\n  port: 5433\napi:\n  port: \"8022\"\n");
  TempFile not_utf8("db:\n  host: \"\xff\"\n");
  struct Case {
    std::string path;
    const char* first_line;
  };
  const Case cases[] = {
      {"/nonexistent/varrow/config.yml", "Failed opening config file: "},
      {std::filesystem::temp_directory_path().string(), "Failed reading from file: "},
      {not_utf8.path(), "Failed reading from file: "},
      {empty.path(), "Failed parsing config file content: "},
      {quoted_port.path(), "Failed parsing config file content: "},
  };
  for (const auto& c : cases) {
    capture.clear();
    EXPECT_EQ(Config::parse_file(c.path), Config::defaults()) << c.path;
    auto records = capture.of_target("varrow::config");
    ASSERT_EQ(records.size(), 1u) << c.path;
    EXPECT_EQ(records[0].level, varrow::log::Level::Warn);
    const std::string& m = records[0].message;
    EXPECT_EQ(m.rfind(c.first_line, 0), 0u) << m;
    auto first_break = m.find("\n\t");
    ASSERT_NE(first_break, std::string::npos) << m;
    EXPECT_EQ(m.find('\n'), std::string(c.first_line).size()) << m;
    EXPECT_GT(m.find("\n\tUsing default config.", first_break + 2), first_break + 2) << m;
    EXPECT_TRUE(m.ends_with("\n\tUsing default config.")) << m;
  }
}

TEST(ConfigFile, ValidFileLogsNothing) {
  auto& capture = LogCapture::instance();
  capture.clear();
  TempFile file("db:\n  port: 5433\n");
  EXPECT_EQ(Config::parse_file(file.path()), with([](Config& c) { c.db.port = 5433; }));
  EXPECT_TRUE(capture.records().empty());
}
