#include "wasm/runtime.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include <wabt/binary-reader.h>
#include <wabt/error-formatter.h>
#include <wabt/interp/binary-reader-interp.h>

#include "base/bytes.h"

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

constexpr uint64_t kPageBytes = WABT_PAGE_SIZE;
// Room made for the compiled code per byte of module: the bundled module's code comes to a little
// under twice its size (the interpreter's instructions are words where the module's are mostly
// single bytes). A larger one grows the buffer as before.
constexpr size_t kCodeBytesPerModuleByte = 2;
// Wiped buffers (and module descriptions) kept for later runs; more runs at once than this
// make their own.
constexpr size_t kSpareBuffers = 4;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kAllocHeader = 32;
#ifdef MADV_COLLAPSE
constexpr int kMadvCollapse = MADV_COLLAPSE;
#else
constexpr int kMadvCollapse = 25;  // Linux 6.1; older kernels refuse it, which changes nothing
#endif

}  // namespace

struct CompiledModule::Impl {
  wi::ModuleDesc desc;  // without its start section: Run calls that function itself, in slices
  std::optional<wi::Index> start_func;
  // Set when the module imports its memory (env.memory): its limits, the maximum capped.
  std::optional<wabt::Limits> memory_import;

  // Buffers of finished runs of an imported memory: all zero, empty, capacity kept. A fresh
  // buffer costs a page fault for every page the memory starts with; a kept one costs none.
  mutable std::mutex spare_mu;
  mutable std::vector<wi::Buffer> spare;
  // Copies of `desc` given back by finished runs (under spare_mu), unchanged: a run's Module
  // only reads its description.
  mutable std::vector<wi::ModuleDesc> spare_descs;

  // One kept thing of `kept`, if any.
  template <class T>
  std::optional<T> takeSpare(std::vector<T>& kept) const {
    std::lock_guard lock(spare_mu);
    if (kept.empty()) {
      return std::nullopt;
    }
    std::optional<T> one(std::move(kept.back()));
    kept.pop_back();
    return one;
  }

  // Keeps `one` in `kept` for a later run, unless enough are kept already.
  template <class T>
  void keepSpare(std::vector<T>& kept, T&& one) const {
    std::lock_guard lock(spare_mu);
    if (kept.size() < kSpareBuffers) {
      kept.push_back(std::move(one));
    }
  }

  wi::ModuleDesc takeDesc() const {
    if (auto d = takeSpare(spare_descs)) {
      return std::move(*d);
    }
    return desc;
  }

  void returnDesc(wi::ModuleDesc&& d) const { keepSpare(spare_descs, std::move(d)); }

  wi::Buffer takeBuffer() const {
    if (auto buf = takeSpare(spare)) {
      return std::move(*buf);
    }
    // Only address space so far. Huge pages turn the hundreds of page faults of a fresh memory
    // into a few: the buffer is advised to use them, and the part the memory starts with is
    // made of them at once (the allocator has already written its header into a small page
    // there, which keeps a fault from ever getting a huge page). Its size is a whole number of
    // huge pages less that header: glibc maps a block this large on its own, and Linux places a
    // mapping of whole huge pages on a huge-page boundary, so the memory's start shares one huge
    // page. Both pieces of advice are hints; without them the memory is the same, only slower.
    const size_t want = static_cast<size_t>(memory_import->max * kPageBytes);
    const size_t bytes = (want + kAllocHeader + kHugePage - 1) / kHugePage * kHugePage - kAllocHeader;
    wi::Buffer buf;
    buf.reserve(bytes);
    auto start = reinterpret_cast<uintptr_t>(buf.data());
    auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t from = start & ~(page - 1);
    madvise(reinterpret_cast<void*>(from), bytes + (start - from), MADV_HUGEPAGE);
    const uintptr_t initial_end = start + static_cast<size_t>(memory_import->initial * kPageBytes);
    const uintptr_t collapse_end = (initial_end + kHugePage - 1) & ~(kHugePage - 1);
    if (collapse_end > from && collapse_end - from <= bytes + (start - from)) {
      madvise(reinterpret_cast<void*>(from), collapse_end - from, kMadvCollapse);
    }
    return buf;
  }

  // Takes back a buffer whose bytes are all zero. Pages past the initial size (the run grew its
  // memory) go back to the system, so a kept buffer holds no more than the memory's start size.
  void returnBuffer(wi::Buffer&& buf) const {
    const size_t initial = static_cast<size_t>(memory_import->initial * kPageBytes);
    if (buf.size() > initial) {
      auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
      auto from = (reinterpret_cast<uintptr_t>(buf.data()) + initial + page - 1) & ~(page - 1);
      auto to = (reinterpret_cast<uintptr_t>(buf.data()) + buf.size()) & ~(page - 1);
      if (to > from) {
        madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);  // reads back as zeros
      }
    }
    buf.clear();
    keepSpare(spare, std::move(buf));
  }
};

CompiledModule::CompiledModule(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompiledModule::~CompiledModule() = default;

tl::expected<std::shared_ptr<const CompiledModule>, std::string> CompiledModule::Compile(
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
  return std::shared_ptr<const CompiledModule>(new CompiledModule(std::move(impl)));
}

tl::expected<RunResult, std::string> Run(const ContextPtr& ctx, const CompiledModule& module,
                                         WasiIO io, const RunOptions& options) {
  const CompiledModule::Impl& impl = module.impl();
  const wi::ModuleDesc& desc = impl.desc;
  wi::Store store;
  WasiHost host(std::move(io));
  wi::Memory::Ptr memory;

  // Wipes the instance's memory on every way out of this function; an imported memory's buffer
  // then goes back to the module for a later run.
  struct Wiper {
    wi::Memory::Ptr& memory;
    const RunOptions& options;
    const CompiledModule::Impl& impl;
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
        impl.returnBuffer(std::move(buf));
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
        buf = impl.takeBuffer();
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
    const CompiledModule::Impl& impl;
    ~DescReturn() { impl.returnDesc(std::move(descOf(*mod))); }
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
