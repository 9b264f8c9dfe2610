// The bytes of answers that were written but not yet taken by their clients, counted across
// every connection of a server against one budget (Limits::unreadBudget). A client that asks
// for a large answer and never reads it would otherwise hold that answer for the whole write
// deadline, and a few hundred of them hold gigabytes.
#ifndef OSTREL_HTTP_UNREAD_BUDGET_H_
#define OSTREL_HTTP_UNREAD_BUDGET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel::http {

class UnreadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // Ends a holder's connection. Called without the budget's lock; must not block.
  using DropFn = std::function<void()>;

  explicit UnreadBudget(size_t budget) : budget_(budget) {}

  // Holder `id` now also holds `bytes` more, not yet taken by its client. When the total passes
  // the budget, the other holders that read slowest (fewest bytes taken per second since they
  // began to hold; the largest holding first among equals) are dropped, their `drop` called and
  // their bytes forgotten, until the total fits again. The holder that passed the budget keeps
  // its bytes: its client has not had its chance to read yet. `drop` replaces the one given
  // before for `id`. `client` names the client's network (NetworkKey; empty: unknown): each
  // drop counts against it (Strikes).
  void Hold(uint64_t id, size_t bytes, DropFn drop, std::string_view client = {});
  // Its client took `bytes` of what `id` holds. Once it holds nothing it is forgotten, and its
  // next holding starts afresh.
  void Taken(uint64_t id, size_t bytes);
  // `id` holds nothing any more (its answer was cut short or its connection closed).
  void Release(uint64_t id);

  // How many of `client`'s connections were dropped for not reading within the last
  // kStrikeMemory (0 for an empty key). Whoever builds answers serves the clients with the
  // fewest first, so that clients that never read cannot keep those that do waiting.
  [[nodiscard]] uint32_t Strikes(std::string_view client) const;

  static constexpr std::chrono::seconds kStrikeMemory{60};
  // Networks remembered at most; past it, those whose last drop is oldest are forgotten.
  static constexpr size_t kMaxStruck = 4096;

  [[nodiscard]] size_t Held() const;
  [[nodiscard]] size_t budget() const { return budget_; }

 private:
  struct Holder {
    size_t held = 0;
    size_t taken = 0;
    Clock::time_point since;
    DropFn drop;
    std::string client;
  };
  struct Strike {
    uint32_t count = 0;
    Clock::time_point last;
  };

  // REQUIRES: mu_.
  void strikeLocked(const std::string& client, Clock::time_point now);

  const size_t budget_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Holder> holders_;
  size_t total_ = 0;
  std::unordered_map<std::string, Strike> strikes_;
};

}  // namespace ostrel::http

#endif  // OSTREL_HTTP_UNREAD_BUDGET_H_
