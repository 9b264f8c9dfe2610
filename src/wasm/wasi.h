// The WASI preview 1 host functions, written for one instance at a time: the program sees its
// arguments, an empty environment, the clocks, a random source, standard input from a byte
// buffer and standard output into a caller-owned sink. It has no file system and no sockets:
// every file or socket call answers EBADF (an unknown descriptor) or ENOTCAPABLE (one of the
// three standard streams used in a way they do not allow).
#ifndef OSTREL_WASM_WASI_H_
#define OSTREL_WASM_WASI_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <wabt/interp/interp.h>

namespace ostrel::wasm {

// WASI errno values the host answers with.
enum WasiErrno : uint16_t {
  kErrnoSuccess = 0,
  kErrnoBadf = 8,
  kErrnoFault = 21,
  kErrnoFbig = 22,
  kErrnoInval = 28,
  kErrnoNomem = 48,
  kErrnoNosys = 52,
  kErrnoNotsup = 58,
  kErrnoSpipe = 70,
  kErrnoNotcapable = 76,
};

// The import module name every preview 1 function lives under.
inline constexpr const char* kWasiModule = "wasi_snapshot_preview1";

// The pieces of one write, in order, still in the instance's memory.
using ByteSpans = std::vector<std::span<const uint8_t>>;

// Their total length, saturating at SIZE_MAX.
size_t TotalSize(const ByteSpans& pieces);

// What one instance sees of the outside world.
struct WasiIO {
  std::vector<std::string> args;
  // Standard input: read front to back, then end of file.
  std::span<const uint8_t> stdin_data;
  // Standard output. Gets the pieces of one fd_write call at a time, to copy what it keeps;
  // returning false refuses the whole write (the program sees EFBIG and nothing of it is kept).
  std::function<bool(const ByteSpans&)> stdout_write;
  // Clocks in nanoseconds and the random source; the defaults are the system's wall clock (at
  // microsecond resolution), monotonic clock and CSPRNG.
  std::function<uint64_t()> realtime_ns;
  std::function<uint64_t()> monotonic_ns;
  std::function<void(std::span<uint8_t>)> random;
};

// An instance's linear memory as one host call sees it.
struct MemoryView {
  uint8_t* data = nullptr;
  uint64_t size = 0;
};

// The host side of one instance, for the interpreter (Import, Bind) and for code compiled ahead
// of time (Invoke); both run the same functions below. Bind() must be given the instance's
// memory before the program runs; until then every call that touches memory answers EFAULT.
class WasiHost {
 public:
  explicit WasiHost(WasiIO io);

  // The host function for `name`, or null when preview 1 has no such function (or its type
  // differs from `type`, which instantiation would refuse anyway).
  wabt::interp::HostFunc::Ptr Import(wabt::interp::Store& store, const std::string& name,
                                     const wabt::interp::FuncType& type);

  void Bind(wabt::interp::Memory::Ptr memory) { memory_ = std::move(memory); }

  // Which preview 1 function `name` is, for Invoke; -1 when there is none.
  static int IndexOf(std::string_view name);
  // Runs preview 1 function `index` (any but proc_exit) with its arguments, each widened to 64
  // bits, over `memory`; returns its errno.
  uint16_t Invoke(int index, std::span<const uint64_t> args, MemoryView memory);
  // What proc_exit does before the caller unwinds the program.
  void Exit(uint32_t code) { exit_code_ = code; }

  // Set once the program called proc_exit: its exit code.
  [[nodiscard]] std::optional<uint32_t> exit_code() const { return exit_code_; }

  // The trap message that proc_exit raises to unwind the program.
  static constexpr const char* kExitTrap = "wasi proc_exit";

 private:
  struct Call;  // one host call's view of memory and arguments
  struct Entry;
  static std::span<const Entry> entries();

  uint16_t argsSizes(Call& c);
  uint16_t argsGet(Call& c);
  uint16_t clockRes(Call& c);
  uint16_t clockTime(Call& c);
  uint16_t fdFdstat(Call& c);
  uint16_t fdRead(Call& c);
  uint16_t fdWrite(Call& c);
  uint16_t fdClose(Call& c);
  uint16_t randomGet(Call& c);
  uint16_t pollOneoff(Call& c);
  // Any descriptor call that does nothing here: EBADF or ENOTCAPABLE by descriptor.
  uint16_t noFileAccess(uint32_t fd) const;

  WasiIO io_;
  size_t stdin_pos_ = 0;
  bool closed_[3] = {false, false, false};
  wabt::interp::Memory::Ptr memory_;
  std::optional<uint32_t> exit_code_;
};

}  // namespace ostrel::wasm

#endif  // OSTREL_WASM_WASI_H_
