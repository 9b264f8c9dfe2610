#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::http {
namespace {

// Tasks that wait for a gate of their own and record the order in which the queued ones ran.
class Bench {
 public:
  // A task that holds its thread until `open(gate)`.
  std::function<void()> blocker(int gate) {
    return [this, gate] {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return open_.size() > static_cast<size_t>(gate) && open_[gate]; });
    };
  }
  std::function<void()> recorder(const std::string& label) {
    return [this, label] {
      std::lock_guard lock(mu_);
      order_.push_back(label);
      cv_.notify_all();
    };
  }
  void open(int gate) {
    std::lock_guard lock(mu_);
    open_.resize(std::max(open_.size(), static_cast<size_t>(gate) + 1));
    open_[gate] = true;
    cv_.notify_all();
  }
  std::vector<std::string> await(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return order_.size() >= n; });
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> open_;
  std::vector<std::string> order_;
};

TEST(WorkerPool, QueuedTasksGoByTheirClientsRankThenInTurn) {
  {
    // Two threads, one held by a client with a task running: the next free thread serves the
    // clients without one first.
    Bench b;
    WorkerPool pool(PoolKind::kFixed, 2, 100);
    ASSERT_TRUE(pool.Submit(b.blocker(0), "busy"));
    ASSERT_TRUE(pool.Submit(b.blocker(1), "other"));
    ASSERT_TRUE(pool.Submit(b.recorder("busy-2"), "busy"));
    ASSERT_TRUE(pool.Submit(b.recorder("busy-3"), "busy"));
    ASSERT_TRUE(pool.Submit(b.recorder("other-2"), "other"));
    ASSERT_TRUE(pool.Submit(b.recorder("anyone"), ""));
    b.open(1);
    EXPECT_EQ(b.await(4), (std::vector<std::string>{"other-2", "anyone", "busy-2", "busy-3"}));
    b.open(0);
  }
  {
    // A client ranked lower (its clients were dropped for not reading) goes after everyone
    // else; tasks of one standing go in the order they came.
    Bench b;
    WorkerPool pool(PoolKind::kFixed, 1, 100,
                    [](const std::string& client) { return client == "slow" ? 3U : 0U; });
    ASSERT_TRUE(pool.Submit(b.blocker(0), "first"));
    ASSERT_TRUE(pool.Submit(b.recorder("slow-1"), "slow"));
    ASSERT_TRUE(pool.Submit(b.recorder("slow-2"), "slow"));
    ASSERT_TRUE(pool.Submit(b.recorder("reader-1"), "reader"));
    ASSERT_TRUE(pool.Submit(b.recorder("reader-2"), "reader"));
    b.open(0);
    EXPECT_EQ(b.await(4), (std::vector<std::string>{"reader-1", "reader-2", "slow-1", "slow-2"}));
  }
}

}  // namespace
}  // namespace ostrel::http
