/*
 * Checks how cancellation and deadlines pass from a parent Context to its descendants, and how
 * callbacks and waiters learn of them. The first two tests stay on one thread; the other two
 * cancel from a second thread while the main one waits or unregisters a callback. The lambdas
 * capture test locals by reference, so each thread is joined before those locals go.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsAndCallbacksOnce) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithTimeout(child, 1h);
  std::atomic<int> calls{0};
  grandchild->OnCancel([&] { ++calls; });
  // Adds 100 rather than 1, so a removed callback that still ran would show as 101 instead of 1.
  auto removed = grandchild->OnCancel([&] { calls += 100; });
  grandchild->RemoveCallback(removed);
  EXPECT_FALSE(grandchild->Done());
  root->Cancel();
  root->Cancel();
  EXPECT_EQ(grandchild->Err(), std::string(Context::kCanceled));
  EXPECT_EQ(calls.load(), 1);
  // A child of a cancelled context starts cancelled; a callback on it runs at once.
  auto late = Context::WithCancel(root);
  EXPECT_TRUE(late->Done());
  late->OnCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(Context, DeadlinesInheritAndWithoutCancelDetaches) {
  auto parent = Context::WithTimeout(Context::Background(), 20ms);
  auto child = Context::WithTimeout(parent, 1h);
  // The child asks for 1h but is capped by the parent's 20ms.
  EXPECT_LE(*child->Deadline(), *parent->Deadline());
  auto detached = Context::WithoutCancel(parent);
  EXPECT_TRUE(child->WaitFor(1h)) << "WaitFor returns at the deadline";
  EXPECT_EQ(child->Err(), std::string(Context::kDeadlineExceeded));
  EXPECT_FALSE(detached->Done());
  EXPECT_FALSE(detached->Deadline().has_value());
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx->WaitFor(1h));
  // 30s lies far from both the 10ms cancel and the 1h timeout, so a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  t.join();
  auto live = Context::WithCancel(Context::Background());
  EXPECT_FALSE(live->WaitFor(1ms));
}

// What a callback captures may go once RemoveCallback returns, even while a cancellation on
// another thread is already running that callback; and a callback may unregister itself.
TEST(Context, RemoveCallbackWaitsForACallbackAlreadyRunning) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  const uint64_t id = ctx->OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { ctx->Cancel(); });
  // Without this wait, RemoveCallback could win the race and finished would stay false.
  while (!started) {
    std::this_thread::yield();
  }
  ctx->RemoveCallback(id);
  EXPECT_TRUE(finished.load());
  canceller.join();

  auto self = Context::WithCancel(Context::Background());
  uint64_t own = 0;
  std::atomic<bool> ran{false};
  own = self->OnCancel([&] {
    // Waiting here for the running callback to end would deadlock, since the caller is that
    // callback.
    self->RemoveCallback(own);
    ran = true;
  });
  self->Cancel();
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace ostrel
