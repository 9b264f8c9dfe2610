// The bytes of request bodies read and held at once, counted across every connection of a
// server against one budget (Limits::bodyBudget) and against a share of it per client network.
// A credential is cheap, and with one a client may send bodies of tens of megabytes each:
// without a bound across clients, a hundred of them at once hold gigabytes before any is parsed.
//
// A body is charged by the bytes that arrived, as they arrive, never by the length its head
// announced: a client that announces megabytes and sends a byte holds a byte. And one client
// network holds at most a share of the budget, so the bodies of a few clients, however many
// connections they open, leave the rest to everyone else.
#ifndef OSTREL_HTTP_BODY_BUDGET_H_
#define OSTREL_HTTP_BODY_BUDGET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel::http {

class BodyBudget {
 public:
  // Bodies up to this size are small: they may use the whole budget, where larger ones leave
  // its last eighth to them, so large bodies that fill the rest never stall ordinary requests.
  static constexpr size_t kSmallBody = 64 * 1024;
  // One client network holds at most 1/kNetworkShare of the budget.
  static constexpr size_t kNetworkShare = 4;

  // One body being read, and then held until the last copy of the handle goes (with its
  // request). Its bytes are given back then.
  class Body {
   public:
    ~Body();
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

   private:
    friend class BodyBudget;
    Body(BodyBudget& budget, std::string network, uint64_t seq, bool large)
        : budget_(budget), network_(std::move(network)), seq_(seq), large_(large) {}

    BodyBudget& budget_;
    const std::string network_;
    const uint64_t seq_;
    const bool large_;
    size_t held_ = 0;       // guarded by the budget's lock
    bool arriving_ = true;  // guarded by the budget's lock
  };

  explicit BodyBudget(size_t budget) : budget_(budget) {}

  // A body of at most `bound` bytes begins to arrive from `network` (NetworkKey). It holds
  // nothing yet.
  [[nodiscard]] std::shared_ptr<Body> Begin(std::string network, size_t bound);

  // How many more bytes `body` may take now (SIZE_MAX: any): what is left of the budget (large
  // bodies: of all but its last eighth) and of its network's share. A body that finds no room
  // waits and asks again. Bodies keep their bytes until their requests end, so bodies that all
  // wait for room could wait on one another for good: of those waiting, the one that began
  // first is let past both bounds, one body at a time, until its request ends. So the budget
  // is passed by one body's size at most, and every body that keeps arriving is read.
  [[nodiscard]] size_t Room(const Body& body);
  // `bytes` more of `body` arrived and are now held (no more than Room gave it).
  void Take(Body& body, size_t bytes);
  // All of `body` arrived: it takes no more, and its bytes stay held until the handle goes.
  void Arrived(Body& body);

  [[nodiscard]] size_t Held() const;
  [[nodiscard]] size_t HeldBy(std::string_view network) const;
  [[nodiscard]] size_t budget() const { return budget_; }

 private:
  struct Network {
    size_t held = 0;
    size_t bodies = 0;
  };

  void end(Body& body);

  const size_t budget_;
  mutable std::mutex mu_;
  size_t held_ = 0;
  uint64_t nextSeq_ = 0;
  std::set<uint64_t> waiting_;     // bodies that found no room, by when they began
  std::optional<uint64_t> passing_;  // the body let past the bounds
  std::unordered_map<std::string, Network> networks_;
};

}  // namespace ostrel::http

#endif  // OSTREL_HTTP_BODY_BUDGET_H_
