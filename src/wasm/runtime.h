// Runs WebAssembly programs built for WASI preview 1 on wabt's interpreter. A module is read and
// checked once (Compile) and then run any number of times, each run in a fresh instance of its
// own, so runs on different threads never share anything writable.
#ifndef OSTREL_WASM_RUNTIME_H_
#define OSTREL_WASM_RUNTIME_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "base/context.h"
#include "wasm/wasi.h"

namespace ostrel::wasm {

// Linear memory of any instance is capped at this many 64 KiB pages (256 MiB).
inline constexpr uint32_t kMaxMemoryPages = 4096;

// A checked module, ready to be instantiated. Immutable and shareable between threads.
class CompiledModule {
 public:
  // Reads and validates `bytes`. Fails with the interpreter's own error text, or when the
  // module's memory cannot stay within `max_pages` (its maximum is lowered to the cap).
  static tl::expected<std::shared_ptr<const CompiledModule>, std::string> Compile(
      std::span<const uint8_t> bytes, uint32_t max_pages = kMaxMemoryPages);

  ~CompiledModule();
  struct Impl;
  [[nodiscard]] const Impl& impl() const { return *impl_; }

 private:
  explicit CompiledModule(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How one run ended.
enum class Outcome {
  kReturned,   // _start returned
  kExited,     // the program called proc_exit (exit_code says with what)
  kTrapped,    // a trap: bad memory access, unreachable, stack exhausted, ...
  kCancelled,  // the caller's context ended while the program ran
};

struct RunResult {
  Outcome outcome = Outcome::kReturned;
  uint32_t exit_code = 0;  // kExited only
  std::string trap;        // kTrapped only: the interpreter's message
};

struct RunOptions {
  // Instructions run between two looks at the caller's context.
  int slice_instructions = 100000;
  // Test hook: sees the instance's whole linear memory after it was wiped.
  std::function<void(std::span<const uint8_t>)> after_wipe;
};

// Instantiates `module` with the WASI host over `io` and runs `_start` until it returns, exits,
// traps or `ctx` ends. The instance's linear memory is overwritten with zeros before the
// instance is dropped, whatever the outcome. Fails (as opposed to a RunResult) when the module
// cannot be instantiated: an import that preview 1 does not have, or no `_start`.
tl::expected<RunResult, std::string> Run(const ContextPtr& ctx, const CompiledModule& module,
                                         WasiIO io, const RunOptions& options = {});

}  // namespace ostrel::wasm

#endif  // OSTREL_WASM_RUNTIME_H_
