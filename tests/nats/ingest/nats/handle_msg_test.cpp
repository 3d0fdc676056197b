// Message handling apart from a server: the broken invariant that stops the
// adapter, a full backlog, a stopping service and an unreadable message.

#include <gtest/gtest.h>

#include <limits>

#include "ingest/nats/serve.hpp"
#include "nats/nats_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/records.hpp"

namespace varrow::ingest::nats {
namespace {

using testing::LogCapture;

using varrow::testing::kAll;

// Passes hand-made deliveries straight to handle_msg and checks both what it returns, a Flow that
// lets the adapter continue or stops it, and what it leaves in the queue, the counters, stderr and
// the log. Every case builds its own queue and counters, but LogCapture is one shared instance, so
// the cases that read it clear it first.
TEST(HandleMsg, SubjectOutsideThePrefixStopsTheAdapter) {
  LogCapture::instance().clear();
  RequestQueue queue(kAll);
  RequestSender sender = queue.sender();
  // A subject that merely shares a beginning with the prefix's text but not
  // the whole prefix.
  client::Delivery msg{"vrow.messagej", testing::request_json("m")};

  ::testing::internal::CaptureStderr();
  metrics::AdapterMetrics counts;
  // Subject and prefix are both 13 characters long and differ only in the last, 'j' against '.',
  // so comparing lengths or the first 12 characters would not tell them apart.
  Flow flow = handle_msg(msg, "vrow.message.", sender, counts);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(flow, Flow::Stop);
  // Zero is expected whether or not counting is on, so this needs no kCounting guard, unlike the
  // non-zero counts in the other cases.
  EXPECT_EQ(counts.received.value(), 0u);
  EXPECT_EQ(err, "Acquired message under topic that was not subscribed\n");
  EXPECT_TRUE(queue.try_receive_batch(kAll, kAll).empty());
  EXPECT_TRUE(LogCapture::instance().of_target(std::string(kTarget)).empty());
}

TEST(HandleMsg, AFullBacklogDropsTheMessageWithACountedWarning) {
  LogCapture::instance().clear();
  RequestQueue queue(1);  // any queued request fills it
  RequestSender sender = queue.sender();
  // Shared by all four calls, because the throttling works only if the count carries over from one
  // drop to the next.
  log::ThrottledCount refused;
  metrics::AdapterMetrics counts;
  auto handle = [&](const char* msg) {
    return handle_msg(client::Delivery{"p.j", testing::request_json(msg)}, "p.", sender, counts, &refused);
  };
  EXPECT_EQ(handle("kept"), Flow::Continue);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(handle("lost"), Flow::Continue);
  if (metrics::kCounting) {
    // Refused messages count as received too: 1 accepted + 3 rejected = 4.
    EXPECT_EQ(counts.received.value(), 4u);
    EXPECT_EQ(counts.accepted.value(), 1u);
    EXPECT_EQ(counts.rejected_backlog_full.value(), 3u);
  }
  auto taken = queue.try_receive_batch(kAll, kAll);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].request.msg, "kept");
  // The first drop is reported at once, the next two within the same second are only counted.
  auto lines = LogCapture::instance().of_target(std::string(kTarget));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].message, "NATS: dropped 1 messages: the request backlog is full");
}

TEST(HandleMsg, AStoppingServiceStopsTheAdapter) {
  RequestQueue queue(kAll);
  RequestSender sender = queue.sender();
  // Closed before the call, so the refusal comes from the closed queue and not from a full one,
  // which would give Continue.
  queue.close();
  metrics::AdapterMetrics counts;
  EXPECT_EQ(handle_msg(client::Delivery{"p.j", testing::request_json("m")}, "p.", sender, counts), Flow::Stop);
  if (metrics::kCounting) EXPECT_EQ(counts.rejected_stopping.value(), 1u);
  EXPECT_TRUE(queue.try_receive_batch(kAll, kAll).empty());
}

TEST(HandleMsg, UnreadableMessageIsDroppedAndTheAdapterGoesOn) {
  LogCapture::instance().clear();
  RequestQueue queue(kAll);
  RequestSender sender = queue.sender();
  metrics::AdapterMetrics counts;
  ::testing::internal::CaptureStderr();
  // The payload is the same valid request as elsewhere; only the "x" after the prefix, where the
  // other cases have "j", makes it unreadable.
  Flow flow = handle_msg(client::Delivery{"p.x", testing::request_json("m")}, "p.", sender, counts);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(flow, Flow::Continue);
  if (metrics::kCounting) EXPECT_EQ(counts.rejected_invalid.value(), 1u);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(queue.try_receive_batch(kAll, kAll).empty());
  auto lines = LogCapture::instance().of_target(std::string(kTarget));
  // Must be an ASSERT, since lines[0] on an empty result would be undefined behaviour.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].message, "Unknown format");
}

}  // namespace
}  // namespace varrow::ingest::nats
