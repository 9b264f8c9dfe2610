// Runs WebAssembly programs built for WASI preview 1: on wabt's interpreter (InterpretedModule,
// here) or as code compiled ahead of time by wasm2c (NativeModule, native.h). A module is
// prepared once and then run any number of times, each run in an instance of its own with
// freshly initialised memory, so runs on different threads never share anything writable.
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
  // Interpreted instructions run between two looks at the caller's context.
  int slice_instructions = 100000;
  // Test hook: sees the instance's whole linear memory after it was wiped.
  std::function<void(std::span<const uint8_t>)> after_wipe;
};

// A module ready to run. Immutable and shareable between threads.
class Module {
 public:
  virtual ~Module() = default;

  // Instantiates the module with the WASI host over `io` and runs `_start` until it returns,
  // exits, traps or `ctx` ends. The instance's linear memory is overwritten with zeros before
  // the instance is dropped, whatever the outcome. Fails (as opposed to a RunResult) when the
  // module cannot be instantiated: an import that preview 1 does not have, or no `_start`.
  virtual tl::expected<RunResult, std::string> Run(const ContextPtr& ctx, WasiIO io,
                                                   const RunOptions& options) const = 0;

  // Makes ready, ahead of a run, what a run would otherwise make first (a memory for the
  // instance), for a caller that has other work to do meanwhile. May overlap runs.
  virtual void Prepare() const {}
};

inline tl::expected<RunResult, std::string> Run(const ContextPtr& ctx, const Module& module,
                                                WasiIO io, const RunOptions& options = {}) {
  return module.Run(ctx, std::move(io), options);
}

// A module checked and prepared for wabt's interpreter, which runs it in slices of
// `slice_instructions`, looking at the caller's context in between.
class InterpretedModule : public Module {
 public:
  // Reads and validates `bytes`. Fails with the interpreter's own error text, or when the
  // module's memory cannot stay within `max_pages` (its maximum is lowered to the cap).
  static tl::expected<std::shared_ptr<const InterpretedModule>, std::string> Compile(
      std::span<const uint8_t> bytes, uint32_t max_pages = kMaxMemoryPages);

  ~InterpretedModule() override;
  tl::expected<RunResult, std::string> Run(const ContextPtr& ctx, WasiIO io,
                                           const RunOptions& options) const override;

  struct Impl;

 private:
  explicit InterpretedModule(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::wasm

#endif  // OSTREL_WASM_RUNTIME_H_
