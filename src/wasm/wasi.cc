/*
 * Serves the WASI preview 1 calls of a running program from a WasiIO: arguments, clocks, random
 * bytes, standard input and standard output, with no files behind any descriptor. Import finds a
 * name's row in one static table, checks the signature and returns a host function that widens the
 * arguments to 64 bits and passes them to Invoke, which picks the row's handler or a plain
 * refusal. Handlers reach the instance's memory through Call, which checks bounds, and answer with
 * an errno. The read position and the closed marks stay in the host from call to call. An imported
 * function uses the host it came from, so the host must outlive its calls.
 */
#include "wasm/wasi.h"

#include <chrono>
#include <cstring>

#include "base/ids.h"

namespace ostrel::wasm {

namespace wi = wabt::interp;

namespace {

// WASI rights and file types as the standard streams report them.
constexpr uint64_t kRightFdRead = 1ull << 1;
constexpr uint64_t kRightFdWrite = 1ull << 6;
constexpr uint64_t kRightPollFdReadwrite = 1ull << 27;
constexpr uint8_t kFiletypeUnknown = 0;
// As POSIX readv/writev: more pieces than this in one call is EINVAL.
constexpr uint32_t kMaxIovecs = 1024;

// Nanoseconds, but always a multiple of 1000, which is the resolution clockRes reports for clock
// 0.
uint64_t systemRealtime() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Microsecond resolution: finer wall-clock readings only help timing attacks.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) *
         1000;
}

// steady_clock never goes backwards, whatever happens to the wall clock.
uint64_t systemMonotonic() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

// Stops at SIZE_MAX instead of wrapping, so an absurd total still compares as too large; pieces
// may repeat one region and so add up to more than the memory they point into.
size_t TotalSize(const ByteSpans& pieces) {
  size_t total = 0;
  for (const auto& p : pieces) {
    if (p.size() > SIZE_MAX - total) {
      return SIZE_MAX;
    }
    total += p.size();
  }
  return total;
}

// One host call: its arguments and checked access to the instance's memory.
struct WasiHost::Call {
  std::span<const uint64_t> params;
  MemoryView memory;

  // Keeps the low 32 bits, which is the whole value of an i32 argument, since Import widens those
  // with zeros.
  uint32_t u32(size_t i) const { return static_cast<uint32_t>(params[i]); }
  uint64_t u64(size_t i) const { return params[i]; }

  // Pointer to `len` bytes at `ptr`, or null when they are not all inside memory.
  uint8_t* at(uint64_t ptr, uint64_t len) const {
    // The order matters: once ptr <= size is known, size - ptr cannot wrap, while ptr + len might.
    // With 65,536 bytes of memory, ptr 65,532 and len 4 pass (4 > 4 is false) and len 8 is
    // refused. A zero length at ptr == size passes too.
    if (memory.data == nullptr || ptr > memory.size || len > memory.size - ptr) {
      return nullptr;
    }
    return memory.data + ptr;
  }
  bool put32(uint64_t ptr, uint32_t v) const {
    uint8_t* p = at(ptr, 4);
    if (p == nullptr) {
      return false;
    }
    std::memcpy(p, &v, 4);  // wasm memory is little-endian, like every host we build for
    return true;
  }
  bool put64(uint64_t ptr, uint64_t v) const {
    uint8_t* p = at(ptr, 8);
    if (p == nullptr) {
      return false;
    }
    std::memcpy(p, &v, 8);
    return true;
  }
  // Copied with memcpy because the program may pass an address that is not aligned for a uint32_t.
  bool get32(uint64_t ptr, uint32_t* v) const {
    const uint8_t* p = at(ptr, 4);
    if (p == nullptr) {
      return false;
    }
    std::memcpy(v, p, 4);
    return true;
  }
  // Entry `i` of the (pointer, length) array at `iovs` that fd_read and fd_write take.
  bool iovec(uint64_t iovs, uint32_t i, uint32_t* ptr, uint32_t* len) const {
    // An entry is 8 bytes, the pointer first: with iovs at 100, entry 2 has its pointer at 116 and
    // its length at 120. The 64-bit sum cannot wrap round to a low address, so an array running
    // off the end is caught by get32.
    return get32(iovs + 8ull * i, ptr) && get32(iovs + 8ull * i + 4, len);
  }
};

WasiHost::WasiHost(WasiIO io) : io_(std::move(io)) {
  if (!io_.realtime_ns) {
    io_.realtime_ns = systemRealtime;
  }
  if (!io_.monotonic_ns) {
    io_.monotonic_ns = systemMonotonic;
  }
  if (!io_.random) {
    io_.random = [](std::span<uint8_t> out) { RandomBytes(out.data(), out.size()); };
  }
  if (!io_.stdout_write) {
    io_.stdout_write = [](const ByteSpans&) { return true; };
  }
}

// The answer for calls that need a file: 0 to 2 are known descriptors without that ability, and a
// higher number is no descriptor at all.
uint16_t WasiHost::noFileAccess(uint32_t fd) const {
  return fd <= 2 ? uint16_t{kErrnoNotcapable} : uint16_t{kErrnoBadf};
}

// Must count exactly what argsGet writes, since the program sizes its buffers by it: arguments "a"
// and "bc" give count 2 and 5 bytes, one terminating zero each.
uint16_t WasiHost::argsSizes(Call& c) {
  uint64_t bytes = 0;
  for (const auto& a : io_.args) {
    bytes += a.size() + 1;
  }
  if (!c.put32(c.u32(0), static_cast<uint32_t>(io_.args.size())) ||
      !c.put32(c.u32(1), static_cast<uint32_t>(bytes))) {
    return kErrnoFault;
  }
  return kErrnoSuccess;
}

// Writes the strings back to back at buf and their addresses as 32-bit words at ptrs: "a" and "bc"
// land at buf and buf + 2. The cursors are 64 bits wide so that running past 4 GiB fails the
// bounds check instead of wrapping.
uint16_t WasiHost::argsGet(Call& c) {
  uint64_t ptrs = c.u32(0);
  uint64_t buf = c.u32(1);
  for (const auto& a : io_.args) {
    uint8_t* dst = c.at(buf, a.size() + 1);
    if (dst == nullptr || !c.put32(ptrs, static_cast<uint32_t>(buf))) {
      return kErrnoFault;
    }
    std::memcpy(dst, a.data(), a.size());
    dst[a.size()] = 0;
    ptrs += 4;
    buf += a.size() + 1;
  }
  return kErrnoSuccess;
}

uint16_t WasiHost::clockRes(Call& c) {
  uint32_t id = c.u32(0);
  if (id > 1) {
    return kErrnoInval;  // only the wall and the monotonic clock exist here
  }
  return c.put64(c.u32(1), id == 0 ? 1000 : 1) ? kErrnoSuccess : kErrnoFault;
}

// Argument 1, the precision the program asks for, is ignored; the result goes to the address in
// argument 2.
uint16_t WasiHost::clockTime(Call& c) {
  uint32_t id = c.u32(0);
  if (id > 1) {
    return kErrnoInval;
  }
  uint64_t now = id == 0 ? io_.realtime_ns() : io_.monotonic_ns();
  return c.put64(c.u32(2), now) ? kErrnoSuccess : kErrnoFault;
}

uint16_t WasiHost::fdFdstat(Call& c) {
  uint32_t fd = c.u32(0);
  if (fd > 2 || closed_[fd]) {
    return kErrnoBadf;
  }
  uint8_t* p = c.at(c.u32(1), 24);
  if (p == nullptr) {
    return kErrnoFault;
  }
  // The record is 24 bytes: file type at 0, flags at 2, rights at 8, inheritable rights at 16.
  // Clearing it first leaves the flags and the inheritable rights zero and no old bytes in the
  // padding.
  std::memset(p, 0, 24);
  p[0] = kFiletypeUnknown;
  uint64_t rights = (fd == 0 ? kRightFdRead : kRightFdWrite) | kRightPollFdReadwrite;
  std::memcpy(p + 8, &rights, 8);
  return kErrnoSuccess;
}

uint16_t WasiHost::fdRead(Call& c) {
  uint32_t fd = c.u32(0);
  if (fd > 2 || closed_[fd]) {
    return kErrnoBadf;
  }
  if (fd != 0) {
    return kErrnoNotcapable;
  }
  uint64_t iovs = c.u32(1);
  uint32_t count = c.u32(2);
  if (count > kMaxIovecs) {
    return kErrnoInval;
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t ptr = 0;
    uint32_t len = 0;
    if (!c.iovec(iovs, i, &ptr, &len)) {
      return kErrnoFault;
    }
    // Never more than the input left, so a piece is cut short at the end. With 10 bytes of input
    // and two pieces of 8, the first takes 8, the second 2, and the loop stops with total 10. The
    // next call takes 0 bytes and answers 0, which a program reads as end of input.
    size_t n = std::min<size_t>(len, io_.stdin_data.size() - stdin_pos_);
    uint8_t* dst = c.at(ptr, n);
    if (dst == nullptr) {
      return kErrnoFault;
    }
    std::memcpy(dst, io_.stdin_data.data() + stdin_pos_, n);
    stdin_pos_ += n;
    total += n;
    if (n < len) {
      break;
    }
  }
  return c.put32(c.u32(3), static_cast<uint32_t>(total)) ? kErrnoSuccess : kErrnoFault;
}

uint16_t WasiHost::fdWrite(Call& c) {
  uint32_t fd = c.u32(0);
  if (fd > 2 || closed_[fd]) {
    return kErrnoBadf;
  }
  if (fd == 0) {
    return kErrnoNotcapable;
  }
  uint64_t iovs = c.u32(1);
  uint32_t count = c.u32(2);
  if (count > kMaxIovecs) {
    return kErrnoInval;
  }
  // Collect the whole call first: a write is accepted or refused as one. The pieces point into
  // memory; nothing is copied here, however often they repeat one region.
  ByteSpans pieces;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t ptr = 0;
    uint32_t len = 0;
    if (!c.iovec(iovs, i, &ptr, &len)) {
      return kErrnoFault;
    }
    const uint8_t* src = c.at(ptr, len);
    if (src == nullptr) {
      return kErrnoFault;
    }
    // Pieces may overlap, so the sum can pass the memory's size: 16 pieces of 256 MiB make
    // 4,294,967,296, one more than a uint32_t holds. Testing after each addition keeps the 64-bit
    // sum itself far from wrapping.
    total += len;
    if (total > UINT32_MAX) {
      return kErrnoInval;  // the count written would not fit the answer
    }
    pieces.emplace_back(src, len);
  }
  // Only descriptor 1 reaches the callback; bytes for descriptor 2 are checked and counted as
  // written but go nowhere. The spans point into the instance's memory, which the program may
  // change as soon as this call returns.
  if (fd == 1 && !io_.stdout_write(pieces)) {
    return kErrnoFbig;
  }
  return c.put32(c.u32(3), static_cast<uint32_t>(total)) ? kErrnoSuccess : kErrnoFault;
}

// A mark is never taken back, so later reads, writes, status queries and closes of this descriptor
// answer kErrnoBadf for the rest of the run.
uint16_t WasiHost::fdClose(Call& c) {
  uint32_t fd = c.u32(0);
  if (fd > 2 || closed_[fd]) {
    return kErrnoBadf;
  }
  closed_[fd] = true;
  return kErrnoSuccess;
}

uint16_t WasiHost::randomGet(Call& c) {
  uint8_t* p = c.at(c.u32(0), c.u32(1));
  if (p == nullptr) {
    return kErrnoFault;
  }
  io_.random(std::span<uint8_t>(p, c.u32(1)));
  return kErrnoSuccess;
}

// Argument 2 is the number of subscriptions; the call fails either way, and only the errno
// differs.
uint16_t WasiHost::pollOneoff(Call& c) {
  // Nothing here can be waited for: no descriptor becomes ready and sleeping is not offered.
  return c.u32(2) == 0 ? kErrnoInval : kErrnoNotsup;
}

// One row of the call table. A null handler means the call is refused by noFileAccess, using the
// argument fd_param names; -1 goes with rows that have a handler, and with proc_exit, which has
// neither and must be dealt with before Invoke.
struct WasiHost::Entry {
  using Handler = uint16_t (*)(WasiHost&, Call&);
  const char* name;
  const char* params;  // 'i' = i32, 'I' = i64
  Handler handler;
  int fd_param;  // for calls that touch no file here: which argument names the descriptor
};

std::span<const WasiHost::Entry> WasiHost::entries() {
  using Handler = Entry::Handler;
#define OSTREL_WASI_M(fn) [](WasiHost& h, Call& c) -> uint16_t { return h.fn(c); }
  // The standard streams are pipes: they have no position.
  static constexpr Handler kNoSeek = [](WasiHost& h, Call& c) -> uint16_t {
    // Descriptors above 2 fall through to noFileAccess, which answers kErrnoBadf for them.
    return c.u32(0) <= 2 ? uint16_t{kErrnoSpipe} : h.noFileAccess(c.u32(0));
  };
  // A row's position is the index that IndexOf returns and Invoke takes. The params string serves
  // both the signature check and the widening of arguments, so it must match preview 1 exactly.
  // path_symlink names argument 2 because its first two arguments are the old path's address and
  // length.
  static const Entry kEntries[] = {
      {"args_get", "ii", OSTREL_WASI_M(argsGet), -1},
      {"args_sizes_get", "ii", OSTREL_WASI_M(argsSizes), -1},
      {"environ_get", "ii", [](WasiHost&, Call&) -> uint16_t { return kErrnoSuccess; }, -1},
      {"environ_sizes_get", "ii",
       [](WasiHost&, Call& c) -> uint16_t {
         return c.put32(c.u32(0), 0) && c.put32(c.u32(1), 0) ? kErrnoSuccess : kErrnoFault;
       },
       -1},
      {"clock_res_get", "ii", OSTREL_WASI_M(clockRes), -1},
      {"clock_time_get", "iIi", OSTREL_WASI_M(clockTime), -1},
      {"fd_advise", "iIIi", nullptr, 0},
      {"fd_allocate", "iII", nullptr, 0},
      {"fd_close", "i", OSTREL_WASI_M(fdClose), -1},
      {"fd_datasync", "i", nullptr, 0},
      {"fd_fdstat_get", "ii", OSTREL_WASI_M(fdFdstat), -1},
      {"fd_fdstat_set_flags", "ii", nullptr, 0},
      {"fd_fdstat_set_rights", "iII", nullptr, 0},
      {"fd_filestat_get", "ii", nullptr, 0},
      {"fd_filestat_set_size", "iI", nullptr, 0},
      {"fd_filestat_set_times", "iIIi", nullptr, 0},
      {"fd_pread", "iiiIi", nullptr, 0},
      {"fd_prestat_get", "ii", [](WasiHost&, Call&) -> uint16_t { return kErrnoBadf; }, -1},
      {"fd_prestat_dir_name", "iii", [](WasiHost&, Call&) -> uint16_t { return kErrnoBadf; },
       -1},
      {"fd_pwrite", "iiiIi", nullptr, 0},
      {"fd_read", "iiii", OSTREL_WASI_M(fdRead), -1},
      {"fd_readdir", "iiiIi", nullptr, 0},
      {"fd_renumber", "ii", nullptr, 0},
      {"fd_seek", "iIii", kNoSeek, -1},
      {"fd_sync", "i", nullptr, 0},
      {"fd_tell", "ii", kNoSeek, -1},
      {"fd_write", "iiii", OSTREL_WASI_M(fdWrite), -1},
      {"path_create_directory", "iii", nullptr, 0},
      {"path_filestat_get", "iiiii", nullptr, 0},
      {"path_filestat_set_times", "iiiiIIi", nullptr, 0},
      {"path_link", "iiiiiii", nullptr, 0},
      {"path_open", "iiiiiIIii", nullptr, 0},
      {"path_readlink", "iiiiii", nullptr, 0},
      {"path_remove_directory", "iii", nullptr, 0},
      {"path_rename", "iiiiii", nullptr, 0},
      {"path_symlink", "iiiii", nullptr, 2},
      {"path_unlink_file", "iii", nullptr, 0},
      {"poll_oneoff", "iiii", OSTREL_WASI_M(pollOneoff), -1},
      {"proc_exit", "i", nullptr, -1},
      {"proc_raise", "i", [](WasiHost&, Call&) -> uint16_t { return kErrnoNosys; }, -1},
      {"sched_yield", "", [](WasiHost&, Call&) -> uint16_t { return kErrnoSuccess; }, -1},
      {"random_get", "ii", OSTREL_WASI_M(randomGet), -1},
      {"sock_accept", "iii", nullptr, 0},
      {"sock_recv", "iiiiii", nullptr, 0},
      {"sock_send", "iiiii", nullptr, 0},
      {"sock_shutdown", "ii", nullptr, 0},
  };
#undef OSTREL_WASI_M
  return kEntries;
}

// A linear search, which Import does once per import; the calls themselves carry the index.
int WasiHost::IndexOf(std::string_view name) {
  const auto all = entries();
  for (size_t i = 0; i < all.size(); ++i) {
    if (name == all[i].name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Needs an index from IndexOf that is not -1, and as many arguments as the row's params string has
// letters, because handlers read them by position without a check.
uint16_t WasiHost::Invoke(int index, std::span<const uint64_t> args, MemoryView memory) {
  const Entry& entry = entries()[static_cast<size_t>(index)];
  Call call{args, memory};
  return entry.handler != nullptr ? entry.handler(*this, call)
                                  : noFileAccess(call.u32(static_cast<size_t>(entry.fd_param)));
}

wi::HostFunc::Ptr WasiHost::Import(wi::Store& store, const std::string& name,
                                   const wi::FuncType& type) {
  const int index = IndexOf(name);
  if (index < 0) {
    return {};
  }
  const Entry* entry = &entries()[static_cast<size_t>(index)];
  bool is_exit = name == "proc_exit";
  wi::ValueTypes params;
  for (const char* p = entry->params; *p != 0; ++p) {
    params.push_back(*p == 'I' ? wabt::Type::I64 : wabt::Type::I32);
  }
  wi::ValueTypes results;
  if (!is_exit) {
    results.push_back(wabt::Type::I32);
  }
  // A module that declares the call with another signature gets a null function, just as for an
  // unknown name, and its run fails as an unsupported import. The match also guarantees below that
  // kinds has a letter for every argument.
  if (type.params != params || type.results != results) {
    return {};
  }

  wi::FuncType ft(params, results);
  return wi::HostFunc::New(
      store, ft,
      [this, index, is_exit, kinds = entry->params](wi::Thread& thread, const wi::Values& args, wi::Values& out,
                             wi::Trap::Ptr* trap) -> wabt::Result {
        // proc_exit does not return to the program: the trap is what stops the interpreter.
        // InterpretedModule::Run looks at exit_code() before the trap's message, so this ends as
        // kExited and not as kTrapped.
        if (is_exit) {
          Exit(args[0].Get<uint32_t>());
          *trap = wi::Trap::New(thread.store(), kExitTrap);
          return wabt::Result::Error;
        }
        // Preview 1 takes at most nine arguments, each an i32 or an i64.
        uint64_t wide[9] = {};
        const size_t n = std::min(args.size(), std::size(wide));
        for (size_t i = 0; i < n; ++i) {
          // Reads the argument by its declared type and widens an i32 with zeros: -1 becomes
          // 0x00000000FFFFFFFF, never a huge 64-bit address.
          wide[i] = kinds[i] == 'I' ? args[i].Get<uint64_t>() : uint64_t{args[i].Get<uint32_t>()};
        }
        // Taken afresh at every call, because the program may have grown its memory since the last
        // one and an old size would refuse valid addresses.
        MemoryView view;
        if (memory_) {
          view = {memory_->UnsafeData(), memory_->ByteSize()};
        }
        uint16_t err = Invoke(index, std::span<const uint64_t>(wide, n), view);
        out.resize(1);
        // An errno is an ordinary i32 result, so a failed call does not trap; the program sees the
        // number and goes on.
        out[0] = wi::Value::Make(static_cast<uint32_t>(err));
        return wabt::Result::Ok;
      });
}

}  // namespace ostrel::wasm
