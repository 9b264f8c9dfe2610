#include "http/body_budget.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace ostrel::http {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kAny = std::numeric_limits<size_t>::max();
using BodyPtr = std::shared_ptr<BodyBudget::Body>;

// Takes all `bytes` for `body` when they fit.
bool take(BodyBudget& b, const BodyPtr& body, size_t bytes) {
  if (b.Room(*body) < bytes) {
    return false;
  }
  b.Take(*body, bytes);
  return true;
}

// Takes what fits of `bytes` for `body`, 64 KiB at a time, as arriving bytes would be; the
// bytes taken.
size_t pour(BodyBudget& b, const BodyPtr& body, size_t bytes) {
  size_t taken = 0;
  while (taken < bytes && take(b, body, 64 * 1024)) {
    taken += 64 * 1024;
  }
  return taken;
}

TEST(BodyBudget, BytesAreHeldAsTheyArriveAndLargeBodiesLeaveTheLastEighth) {
  BodyBudget b(8 * kMiB);
  auto announced = b.Begin("net-0", 20 * kMiB);
  EXPECT_EQ(b.Room(*announced), b.budget() / BodyBudget::kNetworkShare) << "its network's share";
  EXPECT_EQ(b.Held(), 0U) << "an announced body holds nothing until its bytes come";

  // Large bodies from seven networks, each within its share, fill all but the last eighth.
  std::vector<BodyPtr> large;
  for (int i = 0; i < 7; ++i) {
    large.push_back(b.Begin("net-" + std::to_string(i + 1), 2 * kMiB));
    ASSERT_TRUE(take(b, large.back(), kMiB)) << "large body " << i;
  }
  EXPECT_EQ(b.Held(), 7 * kMiB);
  auto small = b.Begin("net-9", BodyBudget::kSmallBody);
  EXPECT_EQ(b.Room(*small), kMiB) << "small bodies may fill the last eighth";
  ASSERT_TRUE(take(b, small, BodyBudget::kSmallBody));
  b.Arrived(*small);
  EXPECT_EQ(b.Room(*small), 0U) << "a whole body takes no more";

  large.clear();
  EXPECT_EQ(b.Held(), BodyBudget::kSmallBody) << "every body gives its bytes back when it goes";
  small.reset();
  EXPECT_EQ(b.Held(), 0U);
}

TEST(BodyBudget, OneNetworkHoldsAtMostItsShareAndLeavesTheRestToOthers) {
  BodyBudget b(16 * kMiB);
  const size_t share = b.budget() / BodyBudget::kNetworkShare;
  std::vector<BodyPtr> mine;
  size_t held = 0;
  for (int i = 0; i < 8; ++i) {
    mine.push_back(b.Begin("203.0.113.0/24", kMiB));
  }
  for (const auto& body : mine) {
    held += pour(b, body, kMiB);
  }
  // The first body to find the share full is let past it, alone; the rest wait.
  EXPECT_EQ(held, share + kMiB) << "the network's bodies stop at its share";
  EXPECT_EQ(b.HeldBy("203.0.113.0/24"), held);

  auto other = b.Begin("192.0.2.0/24", 4 * kMiB);
  EXPECT_EQ(b.Room(*other), share) << "another network has its whole share";
  ASSERT_TRUE(take(b, other, share));
  EXPECT_EQ(b.HeldBy("192.0.2.0/24"), share);

  mine.clear();
  EXPECT_EQ(b.HeldBy("203.0.113.0/24"), 0U);
  EXPECT_EQ(b.Held(), share);
}

TEST(BodyBudget, BodiesWaitingOnEachOtherAreLetPastOneAtATimeEldestFirst) {
  BodyBudget b(16 * kMiB);
  // Five networks' bodies of 4 MiB each, 14 MiB of them arrived: every one waits for more.
  std::vector<BodyPtr> bodies;
  for (int i = 0; i < 5; ++i) {
    bodies.push_back(b.Begin("net-" + std::to_string(i), 4 * kMiB));
    ASSERT_TRUE(take(b, bodies.back(), i == 4 ? 2 * kMiB : 3 * kMiB));
  }
  ASSERT_EQ(b.Held(), 14 * kMiB);
  // The first to find no room is let past the bounds, alone.
  EXPECT_EQ(b.Room(*bodies[0]), kAny);
  EXPECT_EQ(b.Room(*bodies[4]), 0U);
  EXPECT_EQ(b.Room(*bodies[1]), 0U) << "one body at a time passes the budget";
  ASSERT_TRUE(take(b, bodies[0], kMiB));
  b.Arrived(*bodies[0]);
  EXPECT_EQ(b.Held(), 15 * kMiB);
  EXPECT_EQ(b.Room(*bodies[1]), 0U) << "until the passing body's request ends";

  bodies[0].reset();
  EXPECT_EQ(b.Held(), 11 * kMiB);
  ASSERT_TRUE(take(b, bodies[4], 2 * kMiB)) << "what it gave back is anyone's again";
  ASSERT_TRUE(take(b, bodies[2], kMiB));
  EXPECT_EQ(b.Room(*bodies[3]), 0U);
  EXPECT_EQ(b.Room(*bodies[1]), kAny) << "of those waiting, the one that began first goes next";
}

}  // namespace
}  // namespace ostrel::http
