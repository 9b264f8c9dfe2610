// The signatures of a run of messages, checked side by side before the messages are opened.
// Checking a signature is pure and the largest cost of opening a message, while opening changes
// the state and stays in order: a caller that opens many messages (a page of history, the lines
// of an export) first has the signatures whose epoch roster it already holds checked by a few
// threads, then opens each message in order with the verdict reached. Nothing else changes: each
// message still meets its checks in order, and a signature's verdict is the one Verify gives.
#ifndef OSTREL_CLIENTCRYPTO_PAGE_SIGNATURES_H_
#define OSTREL_CLIENTCRYPTO_PAGE_SIGNATURES_H_

#include <algorithm>
#include <cstddef>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "clientcrypto/messages.h"
#include "core/messages/message.h"
#include "e2ee/envelope.h"

namespace ostrel::clientcrypto {

class PageSignatures {
 public:
  explicit PageSignatures(size_t size) : checked_(size) {}

  // Checks, side by side, the envelopes of `page` from `from` on that have no verdict yet and
  // for which `rosterOf(message)` gives the roster entry of the envelope's epoch (a
  // `const RosterCache::Entry*`; null leaves the message to its own check, as for a message
  // the caller will skip or whose roster is not fetched yet). `rosterOf` runs on this thread.
  template <class RosterOf>
  void prepare(const std::vector<core::Message>& page, size_t from, const RosterOf& rosterOf) {
    std::vector<std::pair<size_t, const RosterCache::Entry*>> todo;
    for (size_t j = from; j < page.size() && j < checked_.size(); ++j) {
      const auto& m = page[j];
      if (checked_[j] || !m.Encrypted || m.Encrypted->Epoch == 0) {
        continue;
      }
      if (const RosterCache::Entry* entry = rosterOf(m)) {
        todo.emplace_back(j, entry);
      }
    }
    if (todo.size() < kMinBatch) {
      return;
    }
    const size_t workers =
        std::min<size_t>(kMaxWorkers, std::max(1u, std::thread::hardware_concurrency()));
    auto work = [&](size_t first) {
      for (size_t k = first; k < todo.size(); k += workers) {
        const auto& [j, entry] = todo[k];
        checked_[j] = SignatureVerdict{entry, page[j].Encrypted->Verify(entry->roster, entry->hash)};
      }
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) {
      threads.emplace_back(work, w);
    }
    work(0);
    for (auto& t : threads) {
      t.join();
    }
  }

  // The verdict already reached for message `j` and the roster entry it was reached against,
  // or null.
  [[nodiscard]] const SignatureVerdict* at(size_t j) const {
    return j < checked_.size() && checked_[j] ? &*checked_[j] : nullptr;
  }

 private:
  static constexpr size_t kMinBatch = 8;
  static constexpr size_t kMaxWorkers = 4;
  std::vector<std::optional<SignatureVerdict>> checked_;
};

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_PAGE_SIGNATURES_H_
