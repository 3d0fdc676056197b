// The two broken invariants of message handling, which no server can
// provoke: each stops the adapter with its message on standard error and
// sends nothing.

#include <gtest/gtest.h>

#include "interface/nats/serve.hpp"
#include "nats_helpers.hpp"
#include "support/log_capture.hpp"

namespace varrow::interface::nats {
namespace {

using testing::LogCapture;

TEST(HandleMsg, SubjectOutsideThePrefixStopsTheAdapter) {
  LogCapture::instance().clear();
  auto [sender, receiver] = make_channel<LogRequest>();
  // A subject that merely shares a beginning with the prefix's text but not
  // the whole prefix.
  Delivery msg{"vrow.messagej", testing::request_json("m")};

  ::testing::internal::CaptureStderr();
  Flow flow = handle_msg(msg, "vrow.message.", sender);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(flow, Flow::Stop);
  EXPECT_EQ(err, "Acquired message under topic that was not subscribed\n");
  EXPECT_FALSE(receiver.try_receive().has_value());
  EXPECT_TRUE(LogCapture::instance().of_target(std::string(kTarget)).empty());
}

TEST(HandleMsg, ClosedRequestChannelStopsTheAdapter) {
  auto channel = make_channel<LogRequest>();
  Sender<LogRequest> sender = std::move(channel.first);
  { auto gone = std::move(channel.second); }

  ::testing::internal::CaptureStderr();
  Flow flow = handle_msg(Delivery{"p.j", testing::request_json("m")}, "p.", sender);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(flow, Flow::Stop);
  EXPECT_EQ(err, "Channel Sender is always available to send messages\n");
}

TEST(HandleMsg, UnreadableMessageIsDroppedAndTheAdapterGoesOn) {
  LogCapture::instance().clear();
  auto [sender, receiver] = make_channel<LogRequest>();
  ::testing::internal::CaptureStderr();
  Flow flow = handle_msg(Delivery{"p.x", testing::request_json("m")}, "p.", sender);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(flow, Flow::Continue);
  EXPECT_EQ(err, "");
  EXPECT_FALSE(receiver.try_receive().has_value());
  auto lines = LogCapture::instance().of_target(std::string(kTarget));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].message, "Unknown format");
}

}  // namespace
}  // namespace varrow::interface::nats
