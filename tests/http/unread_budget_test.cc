#include "http/unread_budget.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace ostrel::http {
namespace {

TEST(UnreadBudget, PastTheBudgetTheSlowestReadersAreDroppedFirst) {
  UnreadBudget budget(100);
  std::set<uint64_t> dropped;
  auto drop = [&](uint64_t id) { return [&dropped, id] { dropped.insert(id); }; };
  budget.Hold(1, 40, drop(1));  // never reads
  budget.Hold(2, 40, drop(2));
  budget.Taken(2, 30);          // reads
  budget.Hold(2, 30, drop(2));
  EXPECT_EQ(budget.Held(), 80U);
  EXPECT_TRUE(dropped.empty()) << "within the budget nobody goes";

  // The newcomer passes the budget: the holder that took nothing goes, the reader stays.
  budget.Hold(3, 50, drop(3));
  EXPECT_EQ(dropped, std::set<uint64_t>{1});
  EXPECT_EQ(budget.Held(), 90U);

  // A newcomer larger than everything: the others go, it keeps its chance.
  budget.Hold(4, 500, drop(4));
  EXPECT_EQ(dropped, (std::set<uint64_t>{1, 2, 3}));
  EXPECT_EQ(budget.Held(), 500U);

  // Taken and released bytes leave the count; a dropped holder's later reports change nothing.
  budget.Taken(4, 200);
  budget.Taken(1, 40);
  EXPECT_EQ(budget.Held(), 300U);
  budget.Release(4);
  EXPECT_EQ(budget.Held(), 0U);
}

TEST(UnreadBudget, DropsCountAgainstTheClientsNetwork) {
  UnreadBudget budget(100);
  auto none = [] {};
  budget.Hold(1, 60, none, "198.51.100.0/24");
  budget.Hold(2, 60, none, "198.51.100.0/24");  // passes: 1 goes
  budget.Hold(3, 60, none, "203.0.113.0/24");   // passes: 2 goes
  EXPECT_EQ(budget.Strikes("198.51.100.0/24"), 2U);
  EXPECT_EQ(budget.Strikes("203.0.113.0/24"), 0U) << "the holder that passed keeps its chance";
  EXPECT_EQ(budget.Strikes(""), 0U);
  budget.Hold(4, 60, none);  // no client named: 3 goes, and nothing counts for 4 later
  budget.Hold(5, 60, none, "203.0.113.0/24");
  EXPECT_EQ(budget.Strikes("203.0.113.0/24"), 1U);
}

}  // namespace
}  // namespace ostrel::http
