#include "wasm/memory_pool.h"

#include "base/platform/system.h"

namespace ostrel::wasm {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kAllocHeader = 32;

}  // namespace

std::vector<uint8_t> MemoryPool::Take() const {
  if (auto buf = spare_.Take()) {
    return std::move(*buf);
  }
  // Only address space so far. Huge pages turn the hundreds of page faults of a fresh memory
  // into a few: the buffer is advised to use them, and the part the memory starts with is
  // made of them at once (the allocator has already written its header into a small page
  // there, which keeps a fault from ever getting a huge page). Its size is a whole number of
  // huge pages less that header: glibc maps a block this large on its own, and Linux places a
  // mapping of whole huge pages on a huge-page boundary, so the memory's start shares one huge
  // page. Both pieces of advice are hints; without them the memory is the same, only slower.
  const size_t want = static_cast<size_t>(max_pages_ * kPageBytes);
  const size_t bytes = (want + kAllocHeader + kHugePage - 1) / kHugePage * kHugePage - kAllocHeader;
  std::vector<uint8_t> buf;
  buf.reserve(bytes);
  auto start = reinterpret_cast<uintptr_t>(buf.data());
  auto page = static_cast<uintptr_t>(platform::PageSize());
  uintptr_t from = start & ~(page - 1);
  platform::AdviseHugePages(reinterpret_cast<void*>(from), bytes + (start - from));
  const uintptr_t initial_end = start + static_cast<size_t>(initial_pages_ * kPageBytes);
  const uintptr_t collapse_end = (initial_end + kHugePage - 1) & ~(kHugePage - 1);
  if (collapse_end > from && collapse_end - from <= bytes + (start - from)) {
    platform::CollapseHugePages(reinterpret_cast<void*>(from), collapse_end - from);
  }
  return buf;
}

void MemoryPool::Return(std::vector<uint8_t>&& buf) const {
  const size_t initial = static_cast<size_t>(initial_pages_ * kPageBytes);
  if (buf.size() > initial) {
    auto page = static_cast<uintptr_t>(platform::PageSize());
    auto from = (reinterpret_cast<uintptr_t>(buf.data()) + initial + page - 1) & ~(page - 1);
    auto to = (reinterpret_cast<uintptr_t>(buf.data()) + buf.size()) & ~(page - 1);
    if (to > from) {
      platform::ReleasePages(reinterpret_cast<void*>(from), to - from);
    }
  }
  buf.clear();
  spare_.Keep(std::move(buf));
}

}  // namespace ostrel::wasm
