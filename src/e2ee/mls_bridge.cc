#include "e2ee/mls_bridge.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "base/files.h"
#include "wasm/runtime.h"

namespace ostrel::e2ee {

const MLSError ErrInvalidApplicationMessage{MLSError::Kind::kInvalidApplicationMessage,
                                            "invalid MLS application message"};

namespace {

constexpr const char* kModuleName = "ostrel-mls.wasm";
// A module file larger than this is not one we would run.
constexpr size_t kMaxModuleBytes = 256u << 20;

tl::expected<std::filesystem::path, std::string> executablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return tl::unexpected(std::string("cannot determine the executable path"));
  }
  std::error_code ec;
  auto path = std::filesystem::canonical(buf.c_str(), ec);
#elif defined(_WIN32)
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) {
    return tl::unexpected(std::string("cannot determine the executable path"));
  }
  buf.resize(n);
  std::error_code ec;
  auto path = std::filesystem::absolute(buf, ec);
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  if (ec) {
    return tl::unexpected("cannot determine the executable path: " + ec.message());
  }
  return path;
}

// The process-wide runtime state: the compiled module or the start-up error, both final.
struct Runtime {
  std::mutex mu;
  bool started = false;
  std::optional<std::string> error;
  std::shared_ptr<const wasm::CompiledModule> module;
};

Runtime& runtime() {
  static Runtime* r = new Runtime();  // lives until the process ends, never torn down
  return *r;
}

struct Hooks {
  std::mutex mu;
  size_t request_limit = 0;
  size_t output_limit = 0;
  mls_testing::WipeObserver wipe_observer;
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
    if (size > limit_ - len_) {
      return false;  // "MLS output exceeds limit": the module sees this write fail
    }
    if (len_ + size > buf_.size()) {
      size_t cap = std::max<size_t>(4096, buf_.size());
      while (cap < len_ + size) {
        cap *= 2;
      }
      Bytes bigger(std::min(cap, limit_));
      std::copy(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(len_), bigger.begin());
      SecureZero(buf_);
      buf_.swap(bigger);
    }
    for (const auto& piece : pieces) {
      std::copy(piece.begin(), piece.end(), buf_.begin() + static_cast<ptrdiff_t>(len_));
      len_ += piece.size();
    }
    return true;
  }

  [[nodiscard]] std::string_view View() const {
    return {reinterpret_cast<const char*>(buf_.data()), len_};
  }
  void Wipe() { SecureZero(buf_); }
  [[nodiscard]] std::span<const uint8_t> Buffer() const { return buf_; }

 private:
  size_t limit_;
  size_t len_ = 0;
  Bytes buf_;
};

MLSError failure(std::string message) { return MLSError{MLSError::Kind::kFailure, std::move(message)}; }

}  // namespace

namespace mls_testing {

tl::expected<std::string, std::string> ModulePathFor(
    const std::optional<std::string>& env,
    const tl::expected<std::filesystem::path, std::string>& executable) {
  if (env && !env->empty()) {
    if (!std::filesystem::path(*env).is_absolute()) {
      return tl::unexpected(std::string("OSTREL_MLS_MODULE must be absolute"));
    }
    return *env;
  }
  if (!executable) {
    return tl::unexpected(executable.error());
  }
  std::filesystem::path dir = std::filesystem::absolute(*executable).parent_path();
  for (const auto& candidate : {dir / kModuleName, dir.parent_path() / kModuleName}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      return candidate.string();
    }
  }
  return tl::unexpected(std::string("MLS module missing; install a complete Ostrel release"));
}

void ResetForTest() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);
  r.started = false;
  r.error.reset();
  r.module.reset();
}

void SetLimitsForTest(size_t request_limit, size_t output_limit) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  h.request_limit = request_limit;
  h.output_limit = output_limit;
}

void SetWipeObserverForTest(WipeObserver observer) {
  Hooks& h = hooks();
  std::lock_guard lock(h.mu);
  h.wipe_observer = std::move(observer);
}

}  // namespace mls_testing

tl::expected<std::string, std::string> mlsModulePath() {
  const char* env = std::getenv("OSTREL_MLS_MODULE");
  return mls_testing::ModulePathFor(env ? std::optional<std::string>(env) : std::nullopt,
                                    executablePath());
}

std::optional<std::string> initMLS() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);  // concurrent first callers wait for the one run
  if (r.started) {
    return r.error;
  }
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
  auto compiled = wasm::CompiledModule::Compile(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()),
      wasm::kMaxMemoryPages);
  if (!compiled) {
    r.error = compiled.error();
    return r.error;
  }
  r.module = *compiled;
  return std::nullopt;
}

tl::expected<MLSResponse, MLSError> MLS(const ContextPtr& ctx, const MLSRequest& request) {
  if (auto err = initMLS()) {
    return tl::unexpected(failure(*err));
  }
  std::shared_ptr<const wasm::CompiledModule> module;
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
  io.stdin_data =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
  io.stdout_write = [&output](const wasm::ByteSpans& pieces) { return output.Write(pieces); };
  wasm::RunOptions options;
  if (observer) {
    options.after_wipe = [&memory_after_wipe](std::span<const uint8_t> mem) {
      memory_after_wipe.assign(mem.begin(), mem.end());
    };
  }
  auto run = wasm::Run(ctx, *module, std::move(io), options);

  bool ended_normally =
      run && (run->outcome == wasm::Outcome::kReturned ||
              (run->outcome == wasm::Outcome::kExited && run->exit_code == 0));
  if (ended_normally) {
    MLSResponse response;
    auto decoded = Decode(output.View(), response);
    if (!decoded) {
      return tl::unexpected(failure("invalid MLS module response"));
    }
    return response;
  }
  if (ctx && ctx->Done()) {
    return tl::unexpected(failure(ctx->Err().value_or(Context::kCanceled)));
  }
  if (request.Op == "decrypt" && run && run->outcome == wasm::Outcome::kExited &&
      run->exit_code == 2) {
    return tl::unexpected(ErrInvalidApplicationMessage);
  }
  return tl::unexpected(failure("MLS " + request.Op + " rejected; synchronize or rejoin this device"));
}

}  // namespace ostrel::e2ee
