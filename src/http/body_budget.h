// The bytes of request bodies being read or held at once, counted across every connection of a
// server against one budget (Limits::bodyBudget). A credential is cheap, and with one a client
// may send bodies of tens of megabytes each: without a bound across clients, a hundred of them
// at once hold gigabytes before any is parsed.
#ifndef OSTREL_HTTP_BODY_BUDGET_H_
#define OSTREL_HTTP_BODY_BUDGET_H_

#include <cstddef>
#include <memory>
#include <mutex>

namespace ostrel::http {

class BodyBudget {
 public:
  // Bodies up to this size are small: they may use the whole budget, where larger ones leave
  // its last eighth to them, so large bodies that fill the rest never stall ordinary requests.
  static constexpr size_t kSmallBody = 64 * 1024;

  explicit BodyBudget(size_t budget) : budget_(budget) {}

  // A hold on `bytes` of the budget, given back when the last copy of it goes; null when they
  // do not fit now (the caller waits and asks again, or refuses). A body larger than the budget
  // itself fits only when nothing else is held, so it is slow rather than never read.
  [[nodiscard]] std::shared_ptr<void> TryTake(size_t bytes);

  [[nodiscard]] size_t Held() const;
  [[nodiscard]] size_t budget() const { return budget_; }

 private:
  void give(size_t bytes);

  const size_t budget_;
  mutable std::mutex mu_;
  size_t held_ = 0;
};

}  // namespace ostrel::http

#endif  // OSTREL_HTTP_BODY_BUDGET_H_
