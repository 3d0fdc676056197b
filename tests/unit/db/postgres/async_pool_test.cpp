// The pool's lending logic against a manager without I/O.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/postgres/async_pool.hpp"
#include "support/async.hpp"

namespace net = boost::asio;
using namespace varrow;
using varrow::testing::run_until;
using varrow::testing::run_until_done;

namespace {

// Shared by the test, the manager and each store, so the counts can still be read after the pool
// is gone. The fields are atomic because one test creates stores from several threads.
struct FakeState {
  std::atomic<int> created{0};       // create attempts
  std::atomic<int> failures_due{0};  // create attempts still to fail
  std::atomic<int> alive{0};         // stores not yet destroyed
};

// Stands in for a database connection. Its operations just return an error, since the tests look
// at who holds a store and not at what it does.
class FakeStore final : public db::DbPort {
 public:
  // The parameter state has been moved from by the time the body runs, so the count goes through
  // the member state_.
  FakeStore(std::shared_ptr<FakeState> state, int serial) : state_(std::move(state)), serial(serial) {
    ++state_->alive;
  }
  ~FakeStore() override { --state_->alive; }

  net::awaitable<Result<LogRecord, db::Error>> store_log(const LogRequest&) override { co_return unused(); }
  net::awaitable<Result<std::vector<LogRecord>, db::Error>> get_logs(const db::LogFilter&) override {
    co_return unused();
  }
  net::awaitable<Result<std::vector<LogRecord>, db::Error>> get_logs_after(std::int64_t, const db::LogFilter&,
                                                                           std::int64_t) override {
    co_return unused();
  }
  net::awaitable<Result<std::vector<std::string>, db::Error>> get_apps() override { co_return unused(); }
  net::awaitable<Result<db::Volume, db::Error>> get_volume(const db::LogFilter&, std::chrono::seconds,
                                                           std::int64_t) override {
    co_return unused();
  }

 private:
  static db::Error unused() { return db::Error{db::ErrorKind::Unknown, "the pool never runs operations"}; }
  std::shared_ptr<FakeState> state_;

 public:
  // The number of the create attempt that made this store, starting at 1. Failed attempts use up a
  // number too.
  const int serial;
  // Set by a test while it holds the lease, and read by FakeManager::recycle when the pool
  // considers lending the store again.
  bool closed = false;
};

struct CreateFailed {};

struct FakeManager {
  using Object = FakeStore;
  std::shared_ptr<FakeState> state;

  // The attempt is counted before the failure check, so created includes attempts that gave no
  // store.
  net::awaitable<Result<std::unique_ptr<FakeStore>, CreateFailed>> create() const {
    int serial = ++state->created;
    if (state->failures_due > 0) {
      --state->failures_due;
      co_return CreateFailed{};
    }
    co_return std::make_unique<FakeStore>(state, serial);
  }
  // Returning a text means the store is unfit and the pool drops it; an empty result means it may
  // be lent again.
  Result<void, std::string> recycle(FakeStore& store) const {
    if (store.closed) return std::string("Connection closed");
    return {};
  }
};

using FakePool = db::AsyncPool<FakeManager>;

std::shared_ptr<FakePool> make_pool(const std::shared_ptr<FakeState>& state, std::size_t max_size) {
  return std::make_shared<FakePool>(FakeManager{state}, max_size);
}

// The downcast holds because each store in these pools comes from FakeManager::create.
FakeStore& store_of(const db::Lease& lease) { return static_cast<FakeStore&>(*lease); }

// Runs the context until the borrow finishes, so it suits cases where a slot can be had at once.
// It throws because a function with a return value cannot use a fatal gtest assertion.
db::Lease must_get(net::io_context& context, FakePool& pool) {
  auto lease = run_until_done(context, pool.get());
  if (!lease) throw std::runtime_error("get failed");
  return std::move(*lease);
}

// Borrows and keeps the lease in `slots[index]`, noting the order of service.
net::awaitable<void> borrow_into(std::shared_ptr<FakePool> pool, std::size_t index, std::vector<db::Lease>* slots,
                                 std::vector<std::size_t>* served) {
  // The pool is held by value and so lives while this task is parked, whereas slots and served are
  // plain pointers that must outlive it. A failed borrow ends without an entry in served.
  auto lease = co_await pool->get();
  if (!lease) co_return;
  (*slots)[index] = std::move(*lease);
  // Noted after the lease is stored, so a test that sees served grow can use the slot.
  served->push_back(index);
}

}  // namespace

TEST(Pool, OpensNothingUntilAskedAndReusesReturnedStores) {
  net::io_context context;
  auto state = std::make_shared<FakeState>();
  auto pool = make_pool(state, 4);
  EXPECT_EQ(state->created, 0);

  FakeStore* first = nullptr;
  {
    auto lease = must_get(context, *pool);
    first = &store_of(lease);
  }
  auto again = must_get(context, *pool);
  // The first lease ended with its block, which returned the store; the same address and a single
  // create show that it was lent again.
  EXPECT_EQ(&store_of(again), first);
  EXPECT_EQ(state->created, 1);
}

TEST(Pool, WaitersBeyondTheMaximumAreServedInArrivalOrder) {
  net::io_context context;
  auto state = std::make_shared<FakeState>();
  auto pool = make_pool(state, 2);
  auto a = must_get(context, *pool);
  auto b = must_get(context, *pool);
  FakeStore* store_a = &store_of(a);

  std::vector<db::Lease> slots(3);
  std::vector<std::size_t> served;
  for (std::size_t i = 0; i < 3; ++i) net::co_spawn(context, borrow_into(pool, i, &slots, &served), net::detached);
  // co_spawn merely queues the tasks. Running until all three are parked fixes their order before
  // any store comes back.
  ASSERT_TRUE(run_until(context, [&] { return pool->counts().waiting == 3; }));
  EXPECT_EQ(pool->counts().taken, 2u);

  // A borrower arriving now queues behind the three, even with a free slot.
  a.reset();
  std::vector<db::Lease> late(1);
  std::vector<std::size_t> late_served;
  net::co_spawn(context, borrow_into(pool, 0, &late, &late_served), net::detached);
  ASSERT_TRUE(run_until(context, [&] { return served.size() == 1; }));
  EXPECT_EQ(served[0], 0u);
  EXPECT_EQ(&store_of(slots[0]), store_a);  // the returned store, not a new one

  // From here each return serves one waiter: b goes to waiter 1, and the store given up by
  // slots[0] goes to waiter 2.
  b.reset();
  ASSERT_TRUE(run_until(context, [&] { return served.size() == 2; }));
  slots[0].reset();
  ASSERT_TRUE(run_until(context, [&] { return served.size() == 3; }));
  EXPECT_EQ(served, (std::vector<std::size_t>{0, 1, 2}));
  // Three returns have served the three early waiters, so the latecomer must still be waiting.
  EXPECT_TRUE(late_served.empty());

  slots[1].reset();
  ASSERT_TRUE(run_until(context, [&] { return late_served.size() == 1; }));
  // Five borrowers were served after the start by moving the same two stores around, or by none
  // beyond them: no further create took place.
  EXPECT_EQ(state->created, 2);
  EXPECT_EQ(pool->counts().taken, 2u);
}

TEST(Pool, FailedCreateGivesTheSlotBackAndTheNextBorrowerTriesAgain) {
  net::io_context context;
  auto state = std::make_shared<FakeState>();
  state->failures_due = 1;
  auto pool = make_pool(state, 1);

  auto failed = run_until_done(context, pool->get());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().debug(), "Backend(Fail)");
  // With a maximum of 1, a slot lost here would leave the next borrower waiting for good.
  EXPECT_EQ(pool->counts().taken, 0u);

  auto lease = must_get(context, *pool);
  // One failed attempt and one that worked.
  EXPECT_EQ(state->created, 2);
  EXPECT_EQ(pool->counts().taken, 1u);
}

TEST(Pool, FailedCreatePassesTheSlotToAWaiter) {
  net::io_context context;
  auto state = std::make_shared<FakeState>();
  auto pool = make_pool(state, 1);
  auto held = must_get(context, *pool);
  // The store is marked while still on loan; the pool finds out when it next checks the store, not
  // when it is returned.
  store_of(held).closed = true;

  std::vector<db::Lease> slots(1);
  std::vector<std::size_t> served;
  net::co_spawn(context, borrow_into(pool, 0, &slots, &served), net::detached);
  ASSERT_TRUE(run_until(context, [&] { return pool->counts().waiting == 1; }));

  // The waiter gets the slot, rejects the closed store, and its create fails:
  // the slot must not be lost.
  state->failures_due = 1;
  held.reset();
  // Both conditions are needed: the waiter leaves the queue when it is handed the slot, and taken
  // drops to 0 after its create has failed.
  ASSERT_TRUE(run_until(context, [&] { return pool->counts().waiting == 0 && pool->counts().taken == 0; }));
  EXPECT_TRUE(served.empty());
  EXPECT_EQ(state->alive, 0);
  auto next = must_get(context, *pool);
  // The attempts are the first store, the waiter's failure, and this one.
  EXPECT_EQ(state->created, 3);
}

TEST(Pool, RecycleDropsClosedIdleStoresBeforeLendingOrCreating) {
  net::io_context context;
  auto state = std::make_shared<FakeState>();
  auto pool = make_pool(state, 3);
  auto good = must_get(context, *pool);
  auto closed1 = must_get(context, *pool);
  auto closed2 = must_get(context, *pool);
  FakeStore* good_store = &store_of(good);
  store_of(closed1).closed = true;
  store_of(closed2).closed = true;
  good.reset();
  closed1.reset();
  closed2.reset();
  // Returned stores are kept without a check, so the two closed ones count as idle until the next
  // borrow.
  EXPECT_EQ(pool->counts().idle, 3u);

  auto lease = must_get(context, *pool);
  EXPECT_EQ(&store_of(lease), good_store);
  EXPECT_EQ(state->alive, 1);  // both closed ones were dropped
  EXPECT_EQ(state->created, 3);
  EXPECT_EQ(pool->counts().idle, 0u);

  store_of(lease).closed = true;
  lease.reset();
  auto fresh = must_get(context, *pool);
  // Three stores were created at the start, so serial 4 proves that the closed one was replaced
  // and not lent again.
  EXPECT_EQ(store_of(fresh).serial, 4);
  EXPECT_EQ(state->created, 4);
  EXPECT_EQ(state->alive, 1);
}

TEST(Pool, AWaiterResumesOnItsOwnExecutorWhenAnotherThreadReturns) {
  auto state = std::make_shared<FakeState>();
  auto pool = make_pool(state, 1);
  net::io_context setup;
  auto held = must_get(setup, *pool);

  net::io_context waiter_context;
  // Keeps run() from returning while the context has nothing to do, as it would before the task
  // below is spawned.
  auto work = net::make_work_guard(waiter_context);
  std::thread waiter_thread([&] { waiter_context.run(); });

  std::promise<std::pair<std::thread::id, bool>> resumed;
  // The lambda captures nothing and takes what it needs as parameters. Parameters are copied into
  // the coroutine, whereas captures would live in a temporary closure that is gone once this
  // statement ends.
  net::co_spawn(
      waiter_context,
      [](std::shared_ptr<FakePool> pool, net::io_context* own,
         std::promise<std::pair<std::thread::id, bool>>* resumed) -> net::awaitable<void> {
        auto lease = co_await pool->get();
        resumed->set_value({std::this_thread::get_id(), lease && own->get_executor().running_in_this_thread()});
      }(pool, &waiter_context, &resumed),
      net::detached);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Another thread runs the waiter's context, so this one can only poll the count. The deadline
  // turns a waiter that never parks into a failure instead of a hang.
  while (pool->counts().waiting != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(pool->counts().waiting, 1u);

  std::thread returner([&] { held.reset(); });
  // Read before the join, because a joined thread object no longer has the id.
  const auto returner_id = returner.get_id();
  returner.join();
  auto future = resumed.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [thread, on_own_executor] = future.get();
  EXPECT_EQ(thread, waiter_thread.get_id());
  EXPECT_NE(thread, returner_id);
  EXPECT_TRUE(on_own_executor);

  // Without the guard, run() returns once its work is done, and the join can finish.
  work.reset();
  waiter_thread.join();
}

TEST(Pool, ConcurrentBorrowersOnManyThreadsNeverExceedTheMaximum) {
  constexpr std::size_t kMax = 3;
  constexpr int kBorrowers = 300;
  auto state = std::make_shared<FakeState>();
  auto pool = make_pool(state, kMax);
  net::io_context context;
  std::atomic<int> in_use{0}, most{0}, done{0};

  for (int i = 0; i < kBorrowers; ++i) {
    net::co_spawn(
        context,
        [](std::shared_ptr<FakePool> pool, std::atomic<int>* in_use, std::atomic<int>* most,
           std::atomic<int>* done) -> net::awaitable<void> {
          auto lease = co_await pool->get();
          if (!lease) co_return;
          // Counted after the lease is obtained and uncounted before it is given back, so in_use
          // never exceeds the leases on loan.
          int now = ++*in_use;
          int seen = most->load();
          // Raises the maximum without a lock. If another thread changed most first, the failed
          // exchange loads its value into seen: with now at 2 and seen reloaded as 3, the loop
          // ends and 3 stays.
          while (now > seen && !most->compare_exchange_weak(seen, now)) {
          }
          // Hold the store across a suspension so that others contend for it.
          auto executor = co_await net::this_coro::executor;
          co_await net::post(executor, net::use_awaitable);
          --*in_use;
          ++*done;
        }(pool, &in_use, &most, &done),
        net::detached);
  }
  std::vector<std::thread> threads;
  // The tasks are spawned before any thread starts, so no work guard is needed and run() returns
  // when they are finished.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { context.run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(done, kBorrowers);
  EXPECT_LE(most, static_cast<int>(kMax));
  EXPECT_LE(state->created, static_cast<int>(kMax));
  EXPECT_EQ(pool->counts().taken, 0u);
  // Each store created is back and idle, so none was lost or dropped along the way.
  EXPECT_EQ(pool->counts().idle, static_cast<std::size_t>(state->created));
}

TEST(Pool, ACappedShareLeavesTheRestToOthersAndWaitsOnlyForItsOwnSlots) {
  net::io_context context;
  auto state = std::make_shared<FakeState>();
  // Three slots in all: share 0 may hold all 3 and share 1 at most 2. The function given to the
  // view is called with each store lent through it.
  auto pool = std::make_shared<FakePool>(FakeManager{state}, 3, std::vector<std::size_t>{3, 2});
  std::vector<int> tagged;
  auto capped = pool->view(1, [&](FakeStore& store) { tagged.push_back(store.serial); });
  auto full = pool->view(0);

  std::vector<db::Lease> leases;
  for (int i = 0; i < 2; ++i) leases.push_back(std::move(*run_until_done(context, capped->get())));
  EXPECT_EQ(tagged, (std::vector<int>{1, 2}));

  // A third capped borrower waits although a slot is free ...
  std::vector<db::Lease> capped_slots(1);
  std::vector<std::size_t> capped_served;
  net::co_spawn(
      context,
      [](db::PoolHandle view, std::vector<db::Lease>* slots, std::vector<std::size_t>* served) -> net::awaitable<void> {
        auto lease = co_await view->get();
        if (!lease) co_return;
        (*slots)[0] = std::move(*lease);
        served->push_back(0);
      }(capped, &capped_slots, &capped_served),
      net::detached);
  ASSERT_TRUE(run_until(context, [&] { return pool->counts().waiting == 1; }));
  EXPECT_EQ(pool->counts().taken, 2u);

  // ... and does not hold up a borrower of the uncapped share, which takes it.
  auto storage = run_until_done(context, full->get());
  ASSERT_TRUE(storage);
  EXPECT_EQ(pool->counts().taken, 3u);
  EXPECT_TRUE(capped_served.empty());

  // Storage returning its slot frees no capped one; a capped return does.
  storage->reset();
  // A context that has run out of work is stopped and would ignore poll() until restarted. The
  // poll runs whatever is ready, giving a wrongly woken waiter the chance to show itself.
  context.restart();
  context.poll();
  EXPECT_TRUE(capped_served.empty());
  EXPECT_EQ(pool->counts().idle, 1u);
  leases[0].reset();
  ASSERT_TRUE(run_until(context, [&] { return capped_served.size() == 1; }));
  EXPECT_EQ(pool->counts().taken, 2u);
  // Three loans went through the capped view; the uncapped loan added no entry.
  EXPECT_EQ(tagged.size(), 3u);
}

TEST(Pool, WhenEverySlotIsTakenTheFirstWaiterThatMayTakeOneIsServed) {
  net::io_context context;
  auto state = std::make_shared<FakeState>();
  auto pool = std::make_shared<FakePool>(FakeManager{state}, 2, std::vector<std::size_t>{2, 1});
  auto capped = pool->view(1);
  auto full = pool->view(0);
  auto held_capped = std::move(*run_until_done(context, capped->get()));
  auto held_full = std::move(*run_until_done(context, full->get()));

  std::vector<std::string> served;
  // The closure must stay a named object that outlives both tasks, because a coroutine lambda
  // reaches its captures through it. The lease ends with the task, so a served borrower returns
  // its slot by itself.
  auto borrow = [&](db::PoolHandle view, std::string name) -> net::awaitable<void> {
    auto lease = co_await view->get();
    if (lease) served.push_back(name);
  };
  net::co_spawn(context, borrow(capped, "capped"), net::detached);
  net::co_spawn(context, borrow(full, "full"), net::detached);
  ASSERT_TRUE(run_until(context, [&] { return pool->counts().waiting == 2; }));

  // The uncapped share's slot comes back: the capped waiter, first in line,
  // still holds its one allowed slot, so the slot goes past it.
  held_full.reset();
  ASSERT_TRUE(run_until(context, [&] { return served.size() == 1; }));
  EXPECT_EQ(served, (std::vector<std::string>{"full"}));
  // The full task has already given its slot back, yet the capped waiter is served after this
  // return, which frees the one slot its share allows.
  held_capped.reset();
  ASSERT_TRUE(run_until(context, [&] { return served.size() == 2; }));
  EXPECT_EQ(served, (std::vector<std::string>{"full", "capped"}));
}

// The parked task owns a pointer to the pool. If the pool in turn kept the task alive, neither
// would ever be freed.
TEST(Pool, WaitersDoNotOutliveTheContextTheyWaitOn) {
  auto state = std::make_shared<FakeState>();
  std::weak_ptr<FakePool> weak;
  {
    auto pool = make_pool(state, 1);
    weak = pool;
    net::io_context setup;
    auto held = must_get(setup, *pool);
    {
      net::io_context context;
      std::vector<db::Lease> slots(1);
      std::vector<std::size_t> served;
      net::co_spawn(context, borrow_into(pool, 0, &slots, &served), net::detached);
      ASSERT_TRUE(run_until(context, [&] { return pool->counts().waiting == 1; }));
    }  // the waiting task is destroyed with its context
    // Destroying the parked task must also take it out of the pool's queue; otherwise a later
    // return could be handed to a waiter that no longer exists.
    ASSERT_EQ(pool->counts().waiting, 0u);
  }
  // Nothing holds the pool any more: no cycle through a parked waiter.
  EXPECT_TRUE(weak.expired());
  // With the pool gone, its idle store must be destroyed as well.
  EXPECT_EQ(state->alive, 0);
}
