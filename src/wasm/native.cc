#include "wasm/native.h"

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "wasm/native_rt.h"

// What the generated code's imports see. The generated code only passes pointers to these
// along; their layout is this file's alone.
struct Z_env_instance_t {
  wasm_rt_memory_t memory;  // first: wasm_rt_grow_memory finds the rest from its address
  std::vector<uint8_t>* buffer;
};

struct Z_wasi_snapshot_preview1_instance_t {
  ostrel::wasm::WasiHost* host;
  const wasm_rt_memory_t* memory;
};

extern "C" {

wasm_rt_memory_t* Z_envZ_memory(Z_env_instance_t* env) { return &env->memory; }

// The buffer's capacity covers the maximum, so resizing it never moves the memory.
uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t delta) {
  auto* env = reinterpret_cast<Z_env_instance_t*>(memory);
  const uint64_t old = memory->pages;
  const uint64_t want = old + delta;
  if (want > memory->max_pages) {
    return UINT32_MAX;
  }
  env->buffer->resize(static_cast<size_t>(want) * 65536);  // zero-filled, within capacity
  memory->data = env->buffer->data();
  memory->pages = static_cast<uint32_t>(want);
  memory->size = static_cast<uint32_t>(want * 65536);
  return static_cast<uint32_t>(old);
}

}  // extern "C"

namespace {

using W = Z_wasi_snapshot_preview1_instance_t;
using u32 = uint32_t;
using u64 = uint64_t;

// One preview 1 call from generated code into the host. Nothing thrown may cross the generated
// C frames above: a host that runs out of memory answers ENOMEM.
u32 forward(W* w, int index, std::initializer_list<uint64_t> args) {
  try {
    return w->host->Invoke(index, std::span<const uint64_t>(args.begin(), args.size()),
                           {w->memory->data, w->memory->size});
  } catch (const std::bad_alloc&) {
    return ostrel::wasm::kErrnoNomem;
  }
}

}  // namespace

// The preview 1 functions, one C symbol each, named as wasm2c names the imports of
// wasi_snapshot_preview1. Every generated module in the program shares them.
#define OSTREL_W2C_WASI(name, params, ...)                                  \
  extern "C" u32 Z_wasi_snapshot_preview1Z_##name params {                  \
    static const int index = ostrel::wasm::WasiHost::IndexOf(#name);        \
    return forward(w, index, {__VA_ARGS__});                                \
  }
OSTREL_W2C_WASI(args_get, (W* w, u32 a0, u32 a1), a0, a1)
OSTREL_W2C_WASI(args_sizes_get, (W* w, u32 a0, u32 a1), a0, a1)
OSTREL_W2C_WASI(environ_get, (W* w, u32 a0, u32 a1), a0, a1)
OSTREL_W2C_WASI(environ_sizes_get, (W* w, u32 a0, u32 a1), a0, a1)
OSTREL_W2C_WASI(clock_res_get, (W* w, u32 a0, u32 a1), a0, a1)
OSTREL_W2C_WASI(clock_time_get, (W* w, u32 a0, u64 a1, u32 a2), a0, a1, a2)
OSTREL_W2C_WASI(fd_advise, (W* w, u32 a0, u64 a1, u64 a2, u32 a3), a0, a1, a2, a3)
OSTREL_W2C_WASI(fd_allocate, (W* w, u32 a0, u64 a1, u64 a2), a0, a1, a2)
OSTREL_W2C_WASI(fd_close, (W* w, u32 a0), a0)
OSTREL_W2C_WASI(fd_datasync, (W* w, u32 a0), a0)
OSTREL_W2C_WASI(fd_fdstat_get, (W* w, u32 a0, u32 a1), a0, a1)
OSTREL_W2C_WASI(fd_fdstat_set_flags, (W* w, u32 a0, u32 a1), a0, a1)
OSTREL_W2C_WASI(fd_fdstat_set_rights, (W* w, u32 a0, u64 a1, u64 a2), a0, a1, a2)
OSTREL_W2C_WASI(fd_filestat_get, (W* w, u32 a0, u32 a1), a0, a1)
OSTREL_W2C_WASI(fd_filestat_set_size, (W* w, u32 a0, u64 a1), a0, a1)
OSTREL_W2C_WASI(fd_filestat_set_times, (W* w, u32 a0, u64 a1, u64 a2, u32 a3), a0, a1, a2, a3)
OSTREL_W2C_WASI(fd_pread, (W* w, u32 a0, u32 a1, u32 a2, u64 a3, u32 a4), a0, a1, a2, a3, a4)
OSTREL_W2C_WASI(fd_prestat_get, (W* w, u32 a0, u32 a1), a0, a1)
OSTREL_W2C_WASI(fd_prestat_dir_name, (W* w, u32 a0, u32 a1, u32 a2), a0, a1, a2)
OSTREL_W2C_WASI(fd_pwrite, (W* w, u32 a0, u32 a1, u32 a2, u64 a3, u32 a4), a0, a1, a2, a3, a4)
OSTREL_W2C_WASI(fd_read, (W* w, u32 a0, u32 a1, u32 a2, u32 a3), a0, a1, a2, a3)
OSTREL_W2C_WASI(fd_readdir, (W* w, u32 a0, u32 a1, u32 a2, u64 a3, u32 a4), a0, a1, a2, a3, a4)
OSTREL_W2C_WASI(fd_renumber, (W* w, u32 a0, u32 a1), a0, a1)
OSTREL_W2C_WASI(fd_seek, (W* w, u32 a0, u64 a1, u32 a2, u32 a3), a0, a1, a2, a3)
OSTREL_W2C_WASI(fd_sync, (W* w, u32 a0), a0)
OSTREL_W2C_WASI(fd_tell, (W* w, u32 a0, u32 a1), a0, a1)
OSTREL_W2C_WASI(fd_write, (W* w, u32 a0, u32 a1, u32 a2, u32 a3), a0, a1, a2, a3)
OSTREL_W2C_WASI(path_create_directory, (W* w, u32 a0, u32 a1, u32 a2), a0, a1, a2)
OSTREL_W2C_WASI(path_filestat_get, (W* w, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4),
                a0, a1, a2, a3, a4)
OSTREL_W2C_WASI(path_filestat_set_times, (W* w, u32 a0, u32 a1, u32 a2, u32 a3, u64 a4, u64 a5, u32 a6),
                a0, a1, a2, a3, a4, a5, a6)
OSTREL_W2C_WASI(path_link, (W* w, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6),
                a0, a1, a2, a3, a4, a5, a6)
OSTREL_W2C_WASI(path_open, (W* w, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4, u64 a5, u64 a6, u32 a7, u32 a8),
                a0, a1, a2, a3, a4, a5, a6, a7, a8)
OSTREL_W2C_WASI(path_readlink, (W* w, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5),
                a0, a1, a2, a3, a4, a5)
OSTREL_W2C_WASI(path_remove_directory, (W* w, u32 a0, u32 a1, u32 a2), a0, a1, a2)
OSTREL_W2C_WASI(path_rename, (W* w, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5),
                a0, a1, a2, a3, a4, a5)
OSTREL_W2C_WASI(path_symlink, (W* w, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4), a0, a1, a2, a3, a4)
OSTREL_W2C_WASI(path_unlink_file, (W* w, u32 a0, u32 a1, u32 a2), a0, a1, a2)
OSTREL_W2C_WASI(poll_oneoff, (W* w, u32 a0, u32 a1, u32 a2, u32 a3), a0, a1, a2, a3)
OSTREL_W2C_WASI(proc_raise, (W* w, u32 a0), a0)
OSTREL_W2C_WASI(sched_yield, (W* w))
OSTREL_W2C_WASI(random_get, (W* w, u32 a0, u32 a1), a0, a1)
OSTREL_W2C_WASI(sock_accept, (W* w, u32 a0, u32 a1, u32 a2), a0, a1, a2)
OSTREL_W2C_WASI(sock_recv, (W* w, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5),
                a0, a1, a2, a3, a4, a5)
OSTREL_W2C_WASI(sock_send, (W* w, u32 a0, u32 a1, u32 a2, u32 a3, u32 a4), a0, a1, a2, a3, a4)
OSTREL_W2C_WASI(sock_shutdown, (W* w, u32 a0, u32 a1), a0, a1)
#undef OSTREL_W2C_WASI

extern "C" void Z_wasi_snapshot_preview1Z_proc_exit(W* w, u32 code) {
  w->host->Exit(code);
  ostrel_w2c_unwind(OSTREL_W2C_EXITED);
}

namespace ostrel::wasm {

namespace {

int contextDone(void* ctx) { return static_cast<const Context*>(ctx)->Done() ? 1 : 0; }

// What the run's one C frame needs: instantiation and `_start` happen inside ostrel_w2c_call,
// so that a trap in either unwinds to it.
struct Start {
  const ostrel_native_module* desc;
  void* instance;
  Z_env_instance_t* env;
  W* wasi;
};

void instantiateAndStart(void* arg) {
  auto* s = static_cast<Start*>(arg);
  s->desc->instantiate(s->instance, s->env, s->wasi);
  s->desc->start(s->instance);
}

}  // namespace

NativeModule::NativeModule(const ostrel_native_module& desc, uint32_t max_pages)
    : desc_(desc),
      pool_(desc.initial_pages,
            desc.max_pages == 0 || desc.max_pages > max_pages ? max_pages : desc.max_pages) {}

tl::expected<std::shared_ptr<const NativeModule>, std::string> NativeModule::Load(
    const ostrel_native_module& desc, uint32_t max_pages) {
  if (desc.initial_pages > max_pages) {
    return tl::unexpected("module memory exceeds " + std::to_string(max_pages) + " pages");
  }
  static std::mutex mu;
  static std::set<const ostrel_native_module*>* ready = new std::set<const ostrel_native_module*>();
  {
    std::lock_guard lock(mu);
    if (ready->insert(&desc).second) {
      desc.init_module();  // registers the module's function types, once per process
    }
  }
  return std::make_shared<const NativeModule>(desc, max_pages);
}

void NativeModule::Prepare() const {
  try {
    pool_.Return(pool_.Take());  // empty, so all zero, as the pool keeps its buffers
  } catch (const std::bad_alloc&) {
    // The run that follows reports it.
  }
}

tl::expected<RunResult, std::string> NativeModule::Run(const ContextPtr& ctx, WasiIO io,
                                                       const RunOptions& options) const {
  WasiHost host(std::move(io));
  std::vector<uint8_t> buffer;
  try {
    buffer = pool_.Take();
  } catch (const std::bad_alloc&) {
    return tl::unexpected(std::string("cannot reserve the module's memory"));
  }
  const auto initial = static_cast<uint32_t>(pool_.initial_pages());
  buffer.resize(static_cast<size_t>(initial * kPageBytes));
  Z_env_instance_t env{{buffer.data(), initial, static_cast<uint32_t>(pool_.max_pages()),
                        static_cast<uint32_t>(initial * kPageBytes)},
                       &buffer};
  W wasi{&host, &env.memory};
  // Zeroed first, so that releasing it after a trap part way through instantiation frees only
  // what was made.
  std::vector<std::max_align_t> instance(
      (desc_.instance_size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));

  Start start{&desc_, instance.data(), &env, &wasi};
  ostrel_w2c_run run{};
  if (ctx) {
    run.stop = contextDone;
    run.stop_arg = ctx.get();
  }
  const int why = ostrel_w2c_call(&run, instantiateAndStart, &start);

  desc_.release(instance.data());
  SecureZero(instance.data(), instance.size() * sizeof(std::max_align_t));
  SecureZero(buffer.data(), buffer.size());
  if (options.after_wipe) {
    options.after_wipe(std::span<const uint8_t>(buffer.data(), buffer.size()));
  }
  pool_.Return(std::move(buffer));

  switch (why) {
    case 0:
      return RunResult{Outcome::kReturned, 0, ""};
    case OSTREL_W2C_EXITED:
      return RunResult{Outcome::kExited, host.exit_code().value_or(0), ""};
    case OSTREL_W2C_CANCELLED:
      return RunResult{Outcome::kCancelled, 0, ""};
    default:
      return RunResult{Outcome::kTrapped, 0, wasm_rt_strerror(static_cast<wasm_rt_trap_t>(why))};
  }
}

}  // namespace ostrel::wasm
