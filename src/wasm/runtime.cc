#include "wasm/runtime.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <wabt/binary-reader.h>
#include <wabt/error-formatter.h>
#include <wabt/interp/binary-reader-interp.h>

#include "base/bytes.h"

namespace wi = wabt::interp;

namespace ostrel::wasm {

namespace {

// wabt runs a call to completion in one go, and the entry point that pushes the first frame of a
// call is private. Explicit instantiation may name private members, so this pulls out a pointer
// to Thread::PushCall(const DefinedFunc&, Trap::Ptr*); with it the run below proceeds in slices
// of instructions through the public Thread::Run(int, ...), looking at the context in between.
using PushCallFn = wi::RunResult (wi::Thread::*)(const wi::DefinedFunc&, wi::Trap::Ptr*);

struct PushCallTag {
  friend PushCallFn pushCallPtr(PushCallTag);
};

template <PushCallFn Fn>
struct PushCallAccess {
  friend PushCallFn pushCallPtr(PushCallTag) { return Fn; }
};

template struct PushCallAccess<&wi::Thread::PushCall>;

PushCallFn pushCallPtr(PushCallTag);

}  // namespace

struct CompiledModule::Impl {
  wi::ModuleDesc desc;  // without its start section: Run calls that function itself, in slices
  std::optional<wi::Index> start_func;
};

CompiledModule::CompiledModule(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompiledModule::~CompiledModule() = default;

tl::expected<std::shared_ptr<const CompiledModule>, std::string> CompiledModule::Compile(
    std::span<const uint8_t> bytes, uint32_t max_pages) {
  auto impl = std::make_unique<Impl>();
  wabt::Errors errors;
  wabt::Features features;
  wabt::ReadBinaryOptions options(features, nullptr, /*read_debug_names=*/false,
                                  /*stop_on_first_error=*/true,
                                  /*fail_on_custom_section_error=*/false);
  if (wabt::Failed(wi::ReadBinaryInterp("module.wasm", bytes.data(), bytes.size(), options,
                                        &errors, &impl->desc))) {
    std::string text = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    return tl::unexpected("invalid WebAssembly module: " + text);
  }
  for (const auto& imp : impl->desc.imports) {
    if (imp.type.type->kind != wi::ExternKind::Func) {
      return tl::unexpected("module imports " + imp.type.module + "." + imp.type.name +
                            ", which is not a function");
    }
  }
  if (!impl->desc.starts.empty()) {
    impl->start_func = impl->desc.starts.front().func_index;
    impl->desc.starts.clear();
  }
  for (auto& mem : impl->desc.memories) {
    auto& limits = mem.type.limits;
    if (limits.is_64 || limits.initial > max_pages) {
      return tl::unexpected("module memory exceeds " + std::to_string(max_pages) + " pages");
    }
    if (!limits.has_max || limits.max > max_pages) {
      limits.has_max = true;
      limits.max = max_pages;
    }
  }
  return std::shared_ptr<const CompiledModule>(new CompiledModule(std::move(impl)));
}

tl::expected<RunResult, std::string> Run(const ContextPtr& ctx, const CompiledModule& module,
                                         WasiIO io, const RunOptions& options) {
  const wi::ModuleDesc& desc = module.impl().desc;
  wi::Store store;
  WasiHost host(std::move(io));

  wi::RefVec imports;
  for (const auto& imp : desc.imports) {
    const auto* type = wabt::cast<wi::FuncType>(imp.type.type.get());
    wi::HostFunc::Ptr fn;
    if (imp.type.module == kWasiModule) {
      fn = host.Import(store, imp.type.name, *type);
    }
    if (!fn) {
      return tl::unexpected("unsupported import " + imp.type.module + "." + imp.type.name);
    }
    imports.push_back(fn.ref());
  }

  wi::Module::Ptr mod = wi::Module::New(store, desc);
  wi::Trap::Ptr trap;
  wi::Instance::Ptr instance = wi::Instance::Instantiate(store, mod.ref(), imports, &trap);
  if (!instance) {
    return tl::unexpected("cannot instantiate module: " +
                          (trap ? trap->message() : std::string("unknown failure")));
  }

  wi::Memory::Ptr memory;
  wi::DefinedFunc::Ptr start;
  for (size_t i = 0; i < desc.exports.size(); ++i) {
    const auto& ex = desc.exports[i];
    wi::Ref ref = instance->exports()[i];
    if (ex.type.name == "memory" && ex.type.type->kind == wi::ExternKind::Memory) {
      memory = store.UnsafeGet<wi::Memory>(ref);
    } else if (ex.type.name == "_start" && store.Is<wi::DefinedFunc>(ref)) {
      start = store.UnsafeGet<wi::DefinedFunc>(ref);
    }
  }
  if (!memory && !instance->memories().empty()) {
    memory = store.UnsafeGet<wi::Memory>(instance->memories()[0]);
  }
  // Wipes the instance's memory on every way out of this function.
  struct Wiper {
    wi::Memory::Ptr& memory;
    const RunOptions& options;
    ~Wiper() {
      if (!memory) {
        return;
      }
      SecureZero(memory->UnsafeData(), memory->ByteSize());
      if (options.after_wipe) {
        options.after_wipe(std::span<const uint8_t>(memory->UnsafeData(), memory->ByteSize()));
      }
    }
  } wiper{memory, options};

  host.Bind(memory);

  // Runs one function without arguments or results in slices, looking at the context in between.
  wi::Thread thread(store);
  auto runSliced = [&](wi::Ref ref) -> std::optional<RunResult> {
    wi::RunResult r = wi::RunResult::Ok;
    if (store.Is<wi::DefinedFunc>(ref)) {
      wi::DefinedFunc::Ptr defined = store.UnsafeGet<wi::DefinedFunc>(ref);
      r = (thread.*pushCallPtr(PushCallTag{}))(*defined, &trap);
      while (r == wi::RunResult::Ok) {
        if (ctx && ctx->Done()) {
          return RunResult{Outcome::kCancelled, 0, ""};
        }
        r = thread.Run(options.slice_instructions, &trap);
      }
    } else {
      wi::Func::Ptr fn = store.UnsafeGet<wi::Func>(ref);  // a host function as start function
      wi::Values results;
      r = wabt::Succeeded(fn->Call(thread, {}, results, &trap)) ? wi::RunResult::Return
                                                                   : wi::RunResult::Trap;
    }
    if (r == wi::RunResult::Return) {
      return std::nullopt;  // went on to its end
    }
    if (host.exit_code()) {
      return RunResult{Outcome::kExited, *host.exit_code(), ""};
    }
    if (r == wi::RunResult::Exception) {
      return RunResult{Outcome::kTrapped, 0, "uncaught exception"};
    }
    return RunResult{Outcome::kTrapped, 0, trap ? trap->message() : std::string("trap")};
  };

  // The module's own start function first, as instantiation would have run it.
  if (module.impl().start_func) {
    if (auto ended = runSliced(instance->funcs()[*module.impl().start_func])) {
      return *ended;
    }
  }
  if (!start || !start->type().params.empty() || !start->type().results.empty()) {
    return tl::unexpected(std::string("module has no _start function"));
  }
  if (auto ended = runSliced(start.ref())) {
    return *ended;
  }
  return RunResult{Outcome::kReturned, 0, ""};
}

}  // namespace ostrel::wasm
