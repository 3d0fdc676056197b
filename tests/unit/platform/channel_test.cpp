/*
 * Checks the channel's promises about order, closing and waking up, with senders on other threads
 * where that matters. Senders can be copied, and the channel ends for the receiver once the last
 * copy is gone. The receiver can only be moved, and its loss makes later sends fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/channel.hpp"
#include "support/async.hpp"

namespace net = boost::asio;
using varrow::make_channel;
using varrow::testing::run_until_done;

TEST(Channel, DeliversInOrderAcrossThreadsAndClosesWithLastSender) {
  net::io_context context;
  auto [sender, receiver] = make_channel<int>();
  constexpr int kPerThread = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 2; ++t) {
    // Each thread owns its copy of the sender and drops it when the thread object's function is
    // destroyed, which lets the channel close.
    producers.emplace_back([s = sender, t]() mutable {
      // Thread 0 sends 0 to 1999 and thread 1 sends 2000 to 3999, so a value alone tells who sent
      // it.
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(s.send(t * kPerThread + i));
    });
  }
  { auto dropped = std::move(sender); }

  // The loop ends only when no sender is left, so the test's own sender has to be dropped before
  // this call. The lambda captures nothing, and the coroutine owns the receiver as its parameter.
  auto received = run_until_done(context, [](varrow::Receiver<int> r) -> net::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await r.receive()) out.push_back(*v);
    co_return out;
  }(std::move(receiver)));
  for (auto& p : producers) p.join();

  ASSERT_EQ(received.size(), 2u * kPerThread);
  // Each producer's values arrive in the order it sent them.
  int last[2] = {-1, -1};
  for (int v : received) {
    int t = v / kPerThread;
    // Strictly greater also catches a value that arrives twice. For example, 2001 belongs to
    // producer 1 and must follow a smaller value from it.
    EXPECT_GT(v, last[t]);
    last[t] = v;
  }
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<std::string>();
  EXPECT_TRUE(sender.send("queued"));
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send("lost"));

  // A receiver replaced by another one is gone just the same.
  auto [old_sender, old_receiver] = make_channel<std::string>();
  auto [new_sender, new_receiver] = make_channel<std::string>();
  EXPECT_TRUE(old_sender.send("queued"));
  // The assignment gives up the old channel's receiver, and `old_receiver` now reads from the new
  // channel. That is why "kept" is found through it below.
  old_receiver = std::move(new_receiver);
  EXPECT_TRUE(old_sender.is_closed());
  EXPECT_FALSE(old_sender.send("lost"));
  EXPECT_TRUE(new_sender.send("kept"));
  EXPECT_EQ(old_receiver.try_receive(), std::optional<std::string>("kept"));
}

TEST(Channel, WaitingReceiverWakesOnSendFromAnotherThread) {
  net::io_context context;
  auto [sender, receiver] = make_channel<std::string>();
  // The delay makes it likely that the receiver is already waiting when the value is sent.
  std::thread late([s = sender]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.send("late");
  });
  auto value = run_until_done(context, receiver.receive());
  late.join();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "late");
}
