// Modules compiled ahead of time: wasm2c's C translation of a .wasm file (cmake/wasm2c.cmake),
// linked into this program and run behind the same interface as the interpreter, with the same
// WASI host, memory cap and wiping.
//
// Each run gets a memory buffer from the module's pool, instantiates the module into it
// (globals, data segments, table: exactly a fresh instance's start), runs `_start` on the
// caller's thread, then zeroes the memory and the instance record and keeps the buffer for the
// next run. A run ends early on a trap, on proc_exit, and when the caller's context ends: every
// backward branch of the generated code counts down, and every 65,536 of them the context is
// looked at; recursion is bounded by a call depth of 1,024, so no run goes on unobserved.
#ifndef OSTREL_WASM_NATIVE_H_
#define OSTREL_WASM_NATIVE_H_

#include <memory>
#include <string>

#include "wasm/memory_pool.h"
#include "wasm/native_module.h"
#include "wasm/runtime.h"

namespace ostrel::wasm {

class NativeModule : public Module {
 public:
  // Prepares the module `desc` describes (its one-time set-up runs once per process). Fails
  // when its memory cannot stay within `max_pages`.
  static tl::expected<std::shared_ptr<const NativeModule>, std::string> Load(
      const ostrel_native_module& desc, uint32_t max_pages = kMaxMemoryPages);

  tl::expected<RunResult, std::string> Run(const ContextPtr& ctx, WasiIO io,
                                           const RunOptions& options) const override;
  // Puts a memory buffer, its start already backed by memory, into the pool.
  void Prepare() const override;

  // The SHA-256 (lowercase hexadecimal) of the .wasm file this code was made from.
  [[nodiscard]] std::string sha256() const { return desc_.sha256; }

  NativeModule(const ostrel_native_module& desc, uint32_t max_pages);

 private:
  const ostrel_native_module& desc_;
  MemoryPool pool_;
};

}  // namespace ostrel::wasm

#endif  // OSTREL_WASM_NATIVE_H_
