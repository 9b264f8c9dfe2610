// The hosting process's repeated background work: it runs on its interval, survives a failing
// run, and stops promptly, cancelling a run under way.
#include "host/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ostrel::host {
namespace {

using std::chrono::milliseconds;

// Polls `done` for up to ten seconds (loaded machines are slow to schedule threads).
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return done();
}

TEST(PeriodicTask, RunsAgainAfterAFailingRunUntilStopped) {
  std::atomic<int> runs{0};
  PeriodicTask task("test task", milliseconds(5), [&](const ContextPtr& ctx) {
    EXPECT_FALSE(ctx->Done());
    if (runs.fetch_add(1) == 0) {
      throw std::runtime_error("first run fails");
    }
  });
  task.Start();
  EXPECT_TRUE(eventually([&] { return runs.load() >= 3; }));
  task.Stop();
  const int stopped = runs.load();
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(runs.load(), stopped);
  task.Stop();  // a second stop is harmless
}

TEST(PeriodicTask, StopCancelsARunUnderWayAndAnUnstartedTaskNeverRuns) {
  std::atomic<bool> started{false}, sawCancel{false};
  PeriodicTask task("test task", milliseconds(1), [&](const ContextPtr& ctx) {
    started = true;
    sawCancel = ctx->WaitFor(std::chrono::hours(1));
  });
  task.Start();
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  task.Stop();
  EXPECT_TRUE(sawCancel.load());

  std::atomic<int> runs{0};
  {
    PeriodicTask idle("idle task", milliseconds(1), [&](const ContextPtr&) { ++runs; });
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(PeriodicTask, EndsWithItsParentContext) {
  auto parent = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0};
  PeriodicTask task("test task", milliseconds(5), [&](const ContextPtr&) { ++runs; }, parent);
  task.Start();
  ASSERT_TRUE(eventually([&] { return runs.load() >= 1; }));
  parent->Cancel();
  std::this_thread::sleep_for(milliseconds(30));
  const int after = runs.load();
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(runs.load(), after);
  task.Stop();
}

}  // namespace
}  // namespace ostrel::host
