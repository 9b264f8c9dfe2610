// Buffers for the linear memory of modules that import it from the host. Each buffer spans the
// memory's maximum from the start, so growing never moves the memory (a move would leave the old
// bytes behind unwiped), and a finished run's buffer is kept, wiped, for a later run: a fresh one
// costs a page fault for every page the memory starts with, a kept one none.
#ifndef OSTREL_WASM_MEMORY_POOL_H_
#define OSTREL_WASM_MEMORY_POOL_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace ostrel::wasm {

// The size of one WebAssembly memory page.
inline constexpr uint64_t kPageBytes = 65536;

// A few things of type T kept for later runs; more runs at once than that make their own.
template <class T>
class Spares {
 public:
  static constexpr size_t kKept = 4;

  std::optional<T> Take() const {
    std::lock_guard lock(mu_);
    if (kept_.empty()) {
      return std::nullopt;
    }
    std::optional<T> one(std::move(kept_.back()));
    kept_.pop_back();
    return one;
  }

  void Keep(T&& one) const {
    std::lock_guard lock(mu_);
    if (kept_.size() < kKept) {
      kept_.push_back(std::move(one));
    }
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<T> kept_;
};

class MemoryPool {
 public:
  MemoryPool(uint64_t initial_pages, uint64_t max_pages)
      : initial_pages_(initial_pages), max_pages_(max_pages) {}

  // An empty buffer whose capacity covers the maximum (a kept one when there is one). Throws
  // std::bad_alloc when that much cannot be reserved.
  std::vector<uint8_t> Take() const;
  // Takes back a buffer whose bytes are all zero. Pages past the initial size (the run grew its
  // memory) go back to the system, so a kept buffer holds no more than the memory's start size.
  void Return(std::vector<uint8_t>&& buf) const;

  [[nodiscard]] uint64_t initial_pages() const { return initial_pages_; }
  [[nodiscard]] uint64_t max_pages() const { return max_pages_; }

 private:
  uint64_t initial_pages_;
  uint64_t max_pages_;
  Spares<std::vector<uint8_t>> spare_;
};

}  // namespace ostrel::wasm

#endif  // OSTREL_WASM_MEMORY_POOL_H_
