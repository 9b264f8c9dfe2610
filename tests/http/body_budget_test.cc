#include "http/body_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::http {
namespace {

TEST(BodyBudget, LargeBodiesLeaveTheLastEighthToSmallOnes) {
  constexpr size_t kMiB = size_t{1} << 20;
  BodyBudget b(8 * kMiB);
  std::vector<std::shared_ptr<void>> held;
  for (int i = 0; i < 7; ++i) {
    auto h = b.TryTake(kMiB);
    ASSERT_TRUE(h) << "large body " << i;
    held.push_back(h);
  }
  EXPECT_FALSE(b.TryTake(kMiB)) << "the last eighth is not for large bodies";
  EXPECT_FALSE(b.TryTake(BodyBudget::kSmallBody + 1));
  size_t small = 0;
  while (auto h = b.TryTake(BodyBudget::kSmallBody)) {
    held.push_back(h);
    ++small;
  }
  EXPECT_EQ(small, kMiB / BodyBudget::kSmallBody) << "small bodies fill the rest";
  EXPECT_EQ(b.Held(), b.budget());

  held.erase(held.begin());  // one large body's request ends
  EXPECT_EQ(b.Held(), 7 * kMiB);
  auto again = b.TryTake(kMiB - BodyBudget::kSmallBody);
  EXPECT_FALSE(again) << "the freed room is under the large bodies' part";
  held.clear();
  EXPECT_EQ(b.Held(), 0U) << "every hold gives its bytes back";

  // A body larger than the whole budget is taken when nothing else is held.
  auto huge = b.TryTake(20 * kMiB);
  ASSERT_TRUE(huge);
  EXPECT_FALSE(b.TryTake(1));
  huge.reset();
  EXPECT_TRUE(b.TryTake(1));
}

}  // namespace
}  // namespace ostrel::http
