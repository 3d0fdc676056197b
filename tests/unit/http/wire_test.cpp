/*
 * Checks the exact bytes of an answer's head as append_head writes them, and the heads that Routes
 * keeps ready for some statuses. The first test compares whole strings, so field order, spelling
 * and line ends all count. The second builds its expected heads with append_head as well, so it
 * shows only that a prepared head equals a freshly written one and leans on the first test for the
 * bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/routes.hpp"
#include "http/wire.hpp"

namespace http = varrow::http;
using http::Framing;
using http::Header;

namespace {

struct HeadCase {
  const char* name;
  unsigned status;
  std::vector<Header> headers;
  Framing framing;
  const char* head;
};

}  // namespace

TEST(AnswerHead, StatusLineFieldsConnectionAndLengthAsTheVersionNeeds) {
  const std::vector<Header> cors{{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "application/json"}};
  const HeadCase cases[] = {
      {"kept-alive HTTP/1.1 says nothing of the connection",
       201,
       cors,
       {11, true, 0},
       "HTTP/1.1 201 Created\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"HTTP/1.1 closing says so",
       400,
       {},
       {11, false, 17},
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 17\r\n\r\n"},
      {"kept-alive HTTP/1.0 says so",
       200,
       {},
       {10, true, 2},
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n"},
      {"closing HTTP/1.0 says nothing of the connection",
       405,
       {},
       {10, false, 0},
       "HTTP/1.0 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n"},
      {"fields keep their order, spelling and repeats",
       503,
       {{"retry-after", "1"}, {"X-A", "1"}, {"X-A", "2"}},
       {11, true, 12345678901},
       "HTTP/1.1 503 Service Unavailable\r\nretry-after: 1\r\nX-A: 1\r\nX-A: 2\r\nContent-Length: 12345678901\r\n\r\n"},
      {"a status without a reason phrase",
       299,
       {},
       {11, true, 0},
       "HTTP/1.1 299 <unknown-status>\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // append_head must add to what the buffer already holds; with an empty start, a version that
    // overwrote the buffer would pass too.
    std::string out = "kept";
    http::append_head(out, c.status, c.headers, c.framing);
    EXPECT_EQ(out, std::string("kept") + c.head);
  }
}

TEST(PreparedAnswers, AreTheBareAnswersWithTheStepAppliedAndOnlyThose) {
  http::Routes plain;
  std::string expected;
  http::append_head(expected, 201, {}, Framing{});
  ASSERT_NE(plain.prepared_head(201), nullptr);
  EXPECT_EQ(*plain.prepared_head(201), expected);

  http::Routes stepped;
  // The step writes the status into the head, so a head stored under the wrong status shows: 405
  // must carry "X-Step: 405".
  stepped.set_response_step([](http::Response& r) { r.append_header("X-Step", std::to_string(r.status)); });
  for (unsigned status : {200u, 201u, 405u}) {
    SCOPED_TRACE(status);
    expected.clear();
    http::append_head(expected, status, {{"X-Step", std::to_string(status)}}, Framing{});
    // A null pointer means that no head is ready for this status, so this has to stop the test
    // before the next line dereferences it.
    ASSERT_NE(stepped.prepared_head(status), nullptr);
    EXPECT_EQ(*stepped.prepared_head(status), expected);
  }
  // Any other answer is finished when it is made.
  EXPECT_EQ(stepped.prepared_head(404), nullptr);
  EXPECT_EQ(stepped.prepared_head(500), nullptr);

  // A step that gives a body or changes the status is run per answer.
  http::Routes with_body;
  with_body.set_response_step([](http::Response& r) { r.body = "x"; });
  EXPECT_EQ(with_body.prepared_head(201), nullptr);
  http::Routes redirecting;
  redirecting.set_response_step([](http::Response& r) { r.status = 500; });
  EXPECT_EQ(redirecting.prepared_head(201), nullptr);
}
