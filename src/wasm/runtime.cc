#include "wasm/runtime.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include <wabt/binary-reader.h>
#include <wabt/error-formatter.h>
#include <wabt/interp/binary-reader-interp.h>

#include "base/bytes.h"
#include "wasm/memory_pool.h"

namespace wi = wabt::interp;

namespace ostrel::wasm {

namespace {

// A few things this runtime needs of wabt are private members. Explicit instantiation may name
// private members, so PrivateMember<Tag, &Class::member> defines `member(Tag)`, which returns that
// pointer to member; each Tag names the member's type.
template <class Tag, typename Tag::type Member>
struct PrivateMember {
  friend typename Tag::type member(Tag) { return Member; }
};

// The entry point that pushes the first frame of a call, Thread::PushCall(const DefinedFunc&,
// Trap::Ptr*): wabt runs a call to completion in one go, and with it the run below proceeds in
// slices of instructions through the public Thread::Run(int, ...), looking at the context in
// between.
struct PushCallTag {
  using type = wi::RunResult (wi::Thread::*)(const wi::DefinedFunc&, wi::Trap::Ptr*);
  friend type member(PushCallTag);
};
template struct PrivateMember<PushCallTag, &wi::Thread::PushCall>;

// Memory::data_, the vector behind a linear memory: a run lends its memory a buffer whose
// capacity already covers the memory's maximum, so growing never moves the memory (a move would
// free the old bytes unwiped), and takes the buffer back, wiped, for the next run.
struct MemoryBufferTag {
  using type = wi::Buffer wi::Memory::*;
  friend type member(MemoryBufferTag);
};
template struct PrivateMember<MemoryBufferTag, &wi::Memory::data_>;

wi::Buffer& bufferOf(wi::Memory& memory) { return memory.*member(MemoryBufferTag{}); }

// Istream::data_, the compiled code: reading a module appends to it a few bytes at a time, and
// sized in advance it is not copied into ever larger blocks (each new one page-faulted in).
struct IstreamBufferTag {
  using type = wi::Buffer wi::Istream::*;
  friend type member(IstreamBufferTag);
};
template struct PrivateMember<IstreamBufferTag, &wi::Istream::data_>;

wi::Buffer& bufferOf(wi::Istream& code) { return code.*member(IstreamBufferTag{}); }

// Module::desc_, the description a Module is made from (by value): a run hands it a copy of the
// compiled module's and takes that copy back when it ends, so a later run need not copy the
// whole description (the code and every function's details) again.
struct ModuleDescTag {
  using type = wi::ModuleDesc wi::Module::*;
  friend type member(ModuleDescTag);
};
template struct PrivateMember<ModuleDescTag, &wi::Module::desc_>;

wi::ModuleDesc& descOf(wi::Module& module) { return module.*member(ModuleDescTag{}); }

// Room made for the compiled code per byte of module: the bundled module's code comes to a little
// under twice its size (the interpreter's instructions are words where the module's are mostly
// single bytes). A larger one grows the buffer as before.
constexpr size_t kCodeBytesPerModuleByte = 2;

}  // namespace

struct InterpretedModule::Impl {
  wi::ModuleDesc desc;  // without its start section: Run calls that function itself, in slices
  std::optional<wi::Index> start_func;
  // Set when the module imports its memory (env.memory): its limits, the maximum capped, and
  // the buffers its runs lend it.
  std::optional<wabt::Limits> memory_import;
  std::optional<MemoryPool> memory_pool;
  // Copies of `desc` given back by finished runs, unchanged: a run's Module only reads its
  // description.
  Spares<wi::ModuleDesc> spare_descs;

  wi::ModuleDesc takeDesc() const {
    if (auto d = spare_descs.Take()) {
      return std::move(*d);
    }
    return desc;
  }
};

InterpretedModule::InterpretedModule(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InterpretedModule::~InterpretedModule() = default;

tl::expected<std::shared_ptr<const InterpretedModule>, std::string> InterpretedModule::Compile(
    std::span<const uint8_t> bytes, uint32_t max_pages) {
  auto impl = std::make_unique<Impl>();
  bufferOf(impl->desc.istream).reserve(bytes.size() * kCodeBytesPerModuleByte);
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
    const auto kind = imp.type.type->kind;
    if (kind == wi::ExternKind::Memory && imp.type.module == "env" &&
        imp.type.name == "memory" && !impl->memory_import) {
      auto limits = wabt::cast<wi::MemoryType>(imp.type.type.get())->limits;
      if (limits.is_64 || limits.is_shared || limits.initial > max_pages) {
        return tl::unexpected("module memory exceeds " + std::to_string(max_pages) + " pages");
      }
      if (!limits.has_max || limits.max > max_pages) {
        limits.has_max = true;
        limits.max = max_pages;
      }
      impl->memory_import = limits;
      impl->memory_pool.emplace(limits.initial, limits.max);
      continue;
    }
    if (kind != wi::ExternKind::Func) {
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
  return std::shared_ptr<const InterpretedModule>(new InterpretedModule(std::move(impl)));
}

tl::expected<RunResult, std::string> InterpretedModule::Run(const ContextPtr& ctx, WasiIO io,
                                                           const RunOptions& options) const {
  const Impl& impl = *impl_;
  const wi::ModuleDesc& desc = impl.desc;
  wi::Store store;
  WasiHost host(std::move(io));
  wi::Memory::Ptr memory;

  // Wipes the instance's memory on every way out of this function; an imported memory's buffer
  // then goes back to the module for a later run.
  struct Wiper {
    wi::Memory::Ptr& memory;
    const RunOptions& options;
    const InterpretedModule::Impl& impl;
    bool lent = false;
    ~Wiper() {
      if (!memory) {
        return;
      }
      SecureZero(memory->UnsafeData(), memory->ByteSize());
      if (options.after_wipe) {
        options.after_wipe(std::span<const uint8_t>(memory->UnsafeData(), memory->ByteSize()));
      }
      if (lent) {
        wi::Buffer buf;
        buf.swap(bufferOf(*memory));
        impl.memory_pool->Return(std::move(buf));
      }
    }
  } wiper{memory, options, impl};

  wi::RefVec imports;
  for (const auto& imp : desc.imports) {
    if (imp.type.type->kind == wi::ExternKind::Memory) {
      // Made empty, given a lent buffer, then grown to the module's initial size: the buffer's
      // capacity covers the maximum, so nothing here or in the run reallocates it.
      const wabt::Limits& limits = *impl.memory_import;
      memory = wi::Memory::New(store, wi::MemoryType(wabt::Limits(0, limits.max)));
      wi::Buffer buf;
      try {
        buf = impl.memory_pool->Take();
      } catch (const std::bad_alloc&) {
        return tl::unexpected(std::string("cannot reserve the module's memory"));
      }
      buf.swap(bufferOf(*memory));
      wiper.lent = true;
      if (wabt::Failed(memory->Grow(limits.initial))) {
        return tl::unexpected(std::string("cannot make the module's memory"));
      }
      imports.push_back(memory.ref());
      continue;
    }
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

  wi::Module::Ptr mod = wi::Module::New(store, impl.takeDesc());
  // The description goes back for a later run once the instance, its functions and the thread
  // that read it (all declared below) are gone.
  struct DescReturn {
    wi::Module::Ptr& mod;
    const InterpretedModule::Impl& impl;
    ~DescReturn() { impl.spare_descs.Keep(std::move(descOf(*mod))); }
  } desc_return{mod, impl};
  wi::Trap::Ptr trap;
  wi::Instance::Ptr instance = wi::Instance::Instantiate(store, mod.ref(), imports, &trap);
  if (!instance) {
    return tl::unexpected("cannot instantiate module: " +
                          (trap ? trap->message() : std::string("unknown failure")));
  }

  wi::DefinedFunc::Ptr start;
  for (size_t i = 0; i < desc.exports.size(); ++i) {
    const auto& ex = desc.exports[i];
    wi::Ref ref = instance->exports()[i];
    if (!memory && ex.type.name == "memory" && ex.type.type->kind == wi::ExternKind::Memory) {
      memory = store.UnsafeGet<wi::Memory>(ref);
    } else if (ex.type.name == "_start" && store.Is<wi::DefinedFunc>(ref)) {
      start = store.UnsafeGet<wi::DefinedFunc>(ref);
    }
  }
  if (!memory && !instance->memories().empty()) {
    memory = store.UnsafeGet<wi::Memory>(instance->memories()[0]);
  }
  host.Bind(memory);

  // Runs one function without arguments or results in slices, looking at the context in between.
  wi::Thread thread(store);
  auto runSliced = [&](wi::Ref ref) -> std::optional<RunResult> {
    wi::RunResult r = wi::RunResult::Ok;
    if (store.Is<wi::DefinedFunc>(ref)) {
      wi::DefinedFunc::Ptr defined = store.UnsafeGet<wi::DefinedFunc>(ref);
      r = (thread.*member(PushCallTag{}))(*defined, &trap);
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
  if (impl.start_func) {
    if (auto ended = runSliced(instance->funcs()[*impl.start_func])) {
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
