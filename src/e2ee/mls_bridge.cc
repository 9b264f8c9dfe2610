/*
 * Runs group-key requests in a WebAssembly module that is loaded on first use. initMLS finds and
 * reads the file, picks compiled code or the interpreter, and keeps the outcome in the Runtime
 * singleton. MLS then takes the module from there, passes the encoded request as standard input,
 * collects the answer in a BoundedOutput and turns the way the run ended into a response or an
 * error. Test settings live in a second singleton, Hooks. Each singleton has its own mutex; where
 * both are held, the one of Runtime is taken first, and that order must stay.
 */
#include "e2ee/mls_bridge.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/ids.h"
#include "base/platform/files.h"
#include "base/platform/system.h"
#include "wasm/native.h"
#include "wasm/runtime.h"

// The bundled module compiled ahead of time (mls/CMakeLists.txt).
extern "C" const ostrel_native_module ostrel_native_ostrel_mls;

namespace ostrel::e2ee {

// MLSError's equality compares the text as well as the kind, so MLS returns this very value
// instead of building a similar one.
const MLSError ErrInvalidApplicationMessage{MLSError::Kind::kInvalidApplicationMessage,
                                            "invalid MLS application message"};

namespace {

constexpr const char* kModuleName = "ostrel-mls.wasm";
// Exit code 4: the state or message was made by the group-key engine the bundled module ran
// before it implemented MLS 1.0. Nothing of such a group can be read or converted, so the way
// on is a new group.
constexpr int kExitEarlierEngine = 4;
constexpr std::string_view kEarlierEngine =
    "MLS state made by the earlier group-key module, which this release no longer reads; create "
    "the encrypted workspace or room again and invite its devices anew";
// A module file larger than this is not one we would run.
constexpr size_t kMaxModuleBytes = 256u << 20;

tl::expected<std::string, std::string> executablePath() {
  std::string path = platform::OwnExecutablePath();
  if (path.empty()) {
    return tl::unexpected(std::string("cannot determine the executable path"));
  }
  return path;
}

// The process-wide runtime state: the loaded module or the start-up error, both final.
struct Runtime {
  // Guards every field below. It is not recursive, so functions that call initMLS do so before
  // they lock it.
  std::mutex mu;
  bool started = false;
  // Once started is true, either this is set or module is.
  std::optional<std::string> error;
  std::shared_ptr<const wasm::Module> module;
  MLSEngine engine = MLSEngine::kInterpreted;
  MLSModuleInfo info;
};

Runtime& runtime() {
  static Runtime* r = new Runtime();  // lives until the process ends, never torn down
  return *r;
}

// Settings for tests and the last exit code. A limit of 0 means the real bound applies.
struct Hooks {
  std::mutex mu;
  size_t request_limit = 0;
  size_t output_limit = 0;
  mls_testing::WipeObserver wipe_observer;
  bool interpret_only = false;
  std::vector<const ostrel_native_module*> extra_native;
  int last_exit = -1;
};

Hooks& hooks() {
  static Hooks* h = new Hooks();
  return *h;
}

// The module's standard output: grows by copying into a fresh buffer and zeroing the old one,
// so no unwiped copy of the answer is left behind; refuses a write that would pass the limit.
class BoundedOutput {
 public:
  explicit BoundedOutput(size_t limit) : limit_(limit) {}
  BoundedOutput(const BoundedOutput&) = delete;
  BoundedOutput& operator=(const BoundedOutput&) = delete;
  ~BoundedOutput() { SecureZero(buf_); }

  bool Write(const wasm::ByteSpans& pieces) {
    size_t size = wasm::TotalSize(pieces);
    // len_ never exceeds limit_, so this subtraction cannot wrap, whereas adding size to len_
    // could.
    if (size > limit_ - len_) {
      return false;  // "MLS output exceeds limit": the module sees this write fail
    }
    if (len_ + size > buf_.size()) {
      // Doubling keeps the number of copies small. A first write of 5000 bytes gives a capacity of
      // 8192; under a limit of 6000 the buffer gets 6000, which still fits because the check above
      // has passed.
      size_t cap = std::max<size_t>(4096, buf_.size());
      while (cap < len_ + size) {
        cap *= 2;
      }
      Bytes bigger(std::min(cap, limit_));
      std::copy(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(len_), bigger.begin());
      // The swap leaves the old storage in `bigger`, which is freed at the end of this block, so
      // it has to be zeroed before that.
      SecureZero(buf_);
      buf_.swap(bigger);
    }
    for (const auto& piece : pieces) {
      std::copy(piece.begin(), piece.end(), buf_.begin() + static_cast<ptrdiff_t>(len_));
      len_ += piece.size();
    }
    return true;
  }

  // The view points into the buffer, so a later Write that grows it, or a Wipe, makes its text
  // unusable.
  [[nodiscard]] std::string_view View() const {
    return {reinterpret_cast<const char*>(buf_.data()), len_};
  }
  void Wipe() { SecureZero(buf_); }
  // The whole allocation, not just the written part, so that an observer can check the unused tail
  // too.
  [[nodiscard]] std::span<const uint8_t> Buffer() const { return buf_; }

 private:
  size_t limit_;
  size_t len_ = 0;
  Bytes buf_;
};

MLSError failure(std::string message) { return MLSError{MLSError::Kind::kFailure, std::move(message)}; }

// Reads one unsigned LEB128 number of at most 32 bits at `at`, moving past it.
std::optional<uint32_t> readU32(std::string_view bytes, size_t& at) {
  // Five groups of 7 bits can carry 35 bits. The wider type keeps the excess, so a number above 32
  // bits is refused rather than cut. For example, the bytes 0x80 0x02 give 0 + (2 << 7) = 256.
  uint64_t value = 0;
  for (int shift = 0; shift < 35 && at < bytes.size(); shift += 7) {
    const auto b = static_cast<uint8_t>(bytes[at++]);
    value |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) {
      return value <= UINT32_MAX ? std::optional<uint32_t>(static_cast<uint32_t>(value))
                                 : std::nullopt;
    }
  }
  return std::nullopt;
}

// What the module says it is: the custom section `ostrel.engine`, a JSON object with the texts
// `protocol` and `implementation`, which the build adds from mls/engine.json. A module without
// it, or with one that does not parse, states nothing.
MLSModuleInfo engineOf(std::string_view bytes) {
  MLSModuleInfo info;
  size_t at = 8;  // magic and version
  // Each section is an id byte, a LEB128 size and that many bytes of content; a size beyond the
  // end of the file stops the walk.
  while (bytes.size() >= 8 && at < bytes.size()) {
    const auto id = static_cast<uint8_t>(bytes[at++]);
    auto size = readU32(bytes, at);
    if (!size || *size > bytes.size() - at) {
      break;
    }
    const size_t end = at + *size;
    // Id 0 marks a custom section, whose content starts with a length-prefixed name; the JSON is
    // whatever follows the name.
    if (id == 0) {
      size_t name_at = at;
      auto name_len = readU32(bytes, name_at);
      if (name_len && *name_len <= end - name_at &&
          bytes.substr(name_at, *name_len) == "ostrel.engine") {
        auto parsed = ParseGenericJSON(bytes.substr(name_at + *name_len, end - name_at - *name_len));
        if (parsed && parsed->is_object()) {
          auto text = [&](const char* key) {
            auto it = parsed->find(key);
            return it != parsed->end() && it->is_string() ? it->get<std::string>() : "";
          };
          // Both texts are needed; with just one of them, info stays empty.
          if (!text("protocol").empty() && !text("implementation").empty()) {
            info.protocol = text("protocol");
            info.implementation = text("implementation");
          }
        }
        // The first section with this name decides, even if its content was unusable.
        break;
      }
    }
    at = end;
  }
  return info;
}

// The compiled copy of exactly these module bytes, if this program has one.
const ostrel_native_module* nativeFor(std::string_view bytes) {
  // The bundled copy comes first, so it wins over an added one with the same hash.
  std::vector<const ostrel_native_module*> candidates{&ostrel_native_ostrel_mls};
  {
    Hooks& h = hooks();
    std::lock_guard lock(h.mu);
    if (h.interpret_only) {
      return nullptr;
    }
    candidates.insert(candidates.end(), h.extra_native.begin(), h.extra_native.end());
  }
  // Hashing a whole module takes time, so it happens after the hooks lock is released.
  const std::string hash = Hash(bytes);
  for (const auto* native : candidates) {
    if (hash == native->sha256) {
      return native;
    }
  }
  return nullptr;
}

}  // namespace

namespace mls_testing {

tl::expected<std::string, std::string> ModulePathFor(
    const std::optional<std::string>& env,
    const tl::expected<std::string, std::string>& executable) {
  // An empty variable counts as unset. A path given here that does not exist is noticed later,
  // when initMLS fails to read it.
  if (env && !env->empty()) {
    if (!platform::IsAbsolutePath(*env)) {
      return tl::unexpected(std::string("OSTREL_MLS_MODULE must be absolute"));
    }
    return *env;
  }
  if (!executable) {
    return tl::unexpected(executable.error());
  }
  auto absolute = platform::AbsolutePath(*executable);
  if (!absolute) {
    return tl::unexpected("the executable path: " + absolute.error());
  }
  const std::string dir = DirOf(*absolute);
  // For an executable at /opt/x/bin/prog this tries /opt/x/bin/ostrel-mls.wasm, then
  // /opt/x/ostrel-mls.wasm.
  for (const std::string& candidate :
       {JoinPath(dir, kModuleName), JoinPath(DirOf(dir), kModuleName)}) {
    platform::FileInfo info;
    if (platform::StatTarget(candidate, &info) == 0 && info.regular) {
      return candidate;
    }
  }
  return tl::unexpected(std::string("MLS module missing; install a complete Ostrel release"));
}

// Calls already running keep the old module through their own shared pointer. The hooks are left
// as they are.
void ResetForTest() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);
  r.started = false;
  r.error.reset();
  r.module.reset();
  r.engine = MLSEngine::kInterpreted;
  r.info = {};
}

void SetInterpretOnlyForTest(bool interpret_only) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  h.interpret_only = interpret_only;
}

// The pointer itself is kept and never removed, so the module must stay valid for all later
// start-ups.
void AddCompiledForTest(const ostrel_native_module* module) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  h.extra_native.push_back(module);
}

// Also reads kInterpreted when nothing has been loaded or loading failed.
MLSEngine EngineForTest() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);
  return r.engine;
}

void SetLimitsForTest(size_t request_limit, size_t output_limit) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  h.request_limit = request_limit;
  h.output_limit = output_limit;
}

// A call refused before its run, such as one over the request limit, leaves the earlier value in
// place.
int LastExitCodeForTest() {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  return h.last_exit;
}

// MLS copies the observer when it is called, so a change does not affect a call in progress. An
// empty function turns observing off.
void SetWipeObserverForTest(WipeObserver observer) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  h.wipe_observer = std::move(observer);
}

}  // namespace mls_testing

tl::expected<std::string, std::string> mlsModulePath() {
  return mls_testing::ModulePathFor(platform::GetEnv("OSTREL_MLS_MODULE"), executablePath());
}

// Returns the error text, or nullopt when the module is ready.
std::optional<std::string> initMLS() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);  // concurrent first callers wait for the one run
  if (r.started) {
    return r.error;
  }
  // Set before the work begins, so a failure is final too and is not tried again on each request.
  r.started = true;
  auto path = mlsModulePath();
  if (!path) {
    r.error = path.error();
    return r.error;
  }
  auto bytes = ReadFileBounded(*path, kMaxModuleBytes);
  if (!bytes) {
    r.error = "MLS module unavailable";
    return r.error;
  }
  const std::string_view view(bytes->data(), bytes->size());
  // Filled in before loading, but mlsModuleInfo hands it out only if loading succeeds.
  r.info = engineOf(view);
  if (const ostrel_native_module* native = nativeFor(view)) {
    // If compiled code matches but fails to load, that is the final error; the interpreter is not
    // tried instead.
    auto loaded = wasm::NativeModule::Load(*native, wasm::kMaxMemoryPages);
    if (!loaded) {
      r.error = loaded.error();
      return r.error;
    }
    r.module = *loaded;
    r.engine = MLSEngine::kCompiled;
    return std::nullopt;
  }
  auto interpreted = wasm::InterpretedModule::Compile(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()),
      wasm::kMaxMemoryPages);
  if (!interpreted) {
    r.error = interpreted.error();
    return r.error;
  }
  r.module = *interpreted;
  return std::nullopt;
}

tl::expected<MLSModuleInfo, std::string> mlsModuleInfo() {
  if (auto err = initMLS()) {
    return tl::unexpected(*err);
  }
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);
  return r.info;
}

void PrepareMLS() {
  // The error is dropped here because initMLS keeps it and gives it to the next request.
  if (initMLS()) {
    return;
  }
  std::shared_ptr<const wasm::Module> module;
  {
    Runtime& r = runtime();
    std::lock_guard lock(r.mu);
    module = r.module;
  }
  // Runs outside the lock, so other callers can fetch the module meanwhile.
  module->Prepare();
}

tl::expected<MLSResponse, MLSError> MLS(const ContextPtr& ctx, const MLSRequest& request) {
  if (auto err = initMLS()) {
    return tl::unexpected(failure(*err));
  }
  // A copy of the pointer keeps the module alive for this call, and the lock is not held during
  // the run, so requests do not wait for each other here.
  std::shared_ptr<const wasm::Module> module;
  {
    Runtime& r = runtime();
    std::lock_guard lock(r.mu);
    module = r.module;
  }
  size_t request_limit = kMLSRequestLimit;
  size_t output_limit = kMLSOutputLimit;
  mls_testing::WipeObserver observer;
  {
    Hooks& h = hooks();
    std::lock_guard lock(h.mu);
    request_limit = h.request_limit != 0 ? h.request_limit : request_limit;
    output_limit = h.output_limit != 0 ? h.output_limit : output_limit;
    observer = h.wipe_observer;
  }

  // Holds the device's private key in encoded form, which is why it must be wiped on each way out.
  std::string encoded = Encode(request);
  BoundedOutput output(output_limit);
  std::vector<uint8_t> memory_after_wipe;
  // Zeroes the request and the answer on every way out of this call.
  struct Wipe {
    std::string& encoded;
    BoundedOutput& output;
    const mls_testing::WipeObserver& observer;
    std::vector<uint8_t>& memory;
    ~Wipe() {
      SecureZero(encoded);
      output.Wipe();
      if (observer) {
        observer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(encoded.data()),
                                          encoded.size()),
                 output.Buffer(), memory);
      }
    }
  } wipe{encoded, output, observer, memory_after_wipe};

  if (encoded.size() > request_limit) {
    return tl::unexpected(failure("MLS state exceeds limit"));
  }

  wasm::WasiIO io;
  io.args = {"ostrel-mls"};
  // A view, not a copy: `encoded` must stay unchanged until the run is over.
  io.stdin_data =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
  io.stdout_write = [&output](const wasm::ByteSpans& pieces) { return output.Write(pieces); };
  wasm::RunOptions options;
  if (observer) {
    // The memory is copied only when an observer is set, as ordinary calls have no use for it.
    options.after_wipe = [&memory_after_wipe](std::span<const uint8_t> mem) {
      memory_after_wipe.assign(mem.begin(), mem.end());
    };
  }
  auto run = wasm::Run(ctx, *module, std::move(io), options);
  {
    Hooks& h = hooks();
    std::lock_guard lock(h.mu);
    h.last_exit = !run                                      ? -1
                  : run->outcome == wasm::Outcome::kExited   ? static_cast<int>(run->exit_code)
                  : run->outcome == wasm::Outcome::kReturned ? 0
                                                             : -1;
  }

  bool ended_normally =
      run && (run->outcome == wasm::Outcome::kReturned ||
              (run->outcome == wasm::Outcome::kExited && run->exit_code == 0));
  // Checked before the context, so an answer that was completed is returned even if the context
  // has ended since.
  if (ended_normally) {
    MLSResponse response;
    auto decoded = Decode(output.View(), response);
    if (!decoded) {
      return tl::unexpected(failure("invalid MLS module response"));
    }
    return response;
  }
  // Comes before the exit codes, so a cancelled request reports the cancellation and not a
  // rejection.
  if (ctx && ctx->Done()) {
    return tl::unexpected(failure(ctx->Err().value_or(Context::kCanceled)));
  }
  const bool exited = run && run->outcome == wasm::Outcome::kExited;
  // Exit code 2 has this meaning for decrypt alone; for other operations it ends in the general
  // rejection below.
  if (request.Op == "decrypt" && exited && run->exit_code == 2) {
    return tl::unexpected(ErrInvalidApplicationMessage);
  }
  if (exited && run->exit_code == kExitEarlierEngine) {
    return tl::unexpected(failure(std::string(kEarlierEngine)));
  }
  // Whatever is left lands here: other exit codes, traps and runs that could not start.
  return tl::unexpected(failure("MLS " + request.Op + " rejected; synchronize or rejoin this device"));
}

}  // namespace ostrel::e2ee
