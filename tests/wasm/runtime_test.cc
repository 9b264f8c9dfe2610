#include "wasm/runtime.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "test_paths.h"
#include "wasm/native.h"

// The probe importing its memory, compiled ahead of time into this test (tests/wasm/CMakeLists.txt).
extern "C" const ostrel_native_module ostrel_native_wasi_probe;

namespace ostrel::wasm {
namespace {

std::shared_ptr<const Module> compileProbe(const std::string& name) {
  const std::string path = std::string(ostrel::testing::kBinaryDir) + "/tests/wasm/modules/" + name;
  auto bytes = ReadFileBounded(path, 1 << 24);
  EXPECT_TRUE(bytes.has_value()) << path;
  std::vector<uint8_t> data(bytes->begin(), bytes->end());
  auto compiled = InterpretedModule::Compile(data);
  EXPECT_TRUE(compiled.has_value()) << compiled.error();
  return *compiled;
}

// The probe with a memory of its own.
std::shared_ptr<const Module> probe() {
  static std::shared_ptr<const Module> module = compileProbe("wasi-probe.wasm");
  return module;
}

// The same program importing its memory from the host, as the MLS module does.
std::shared_ptr<const Module> importingProbe() {
  static std::shared_ptr<const Module> module = compileProbe("wasi-probe-imported.wasm");
  return module;
}

// That program compiled ahead of time.
std::shared_ptr<const Module> nativeProbe() {
  static std::shared_ptr<const Module> module = *NativeModule::Load(ostrel_native_wasi_probe);
  return module;
}

struct Ran {
  RunResult result;
  std::string out;
};

Ran runProbe(const std::string& input, WasiIO io = {}, const ContextPtr& ctx = Context::Background(),
             const RunOptions& options = {}, const Module& module = *probe()) {
  Ran ran;
  io.args = {"ostrel-mls"};
  io.stdin_data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()),
                                           input.size());
  if (!io.stdout_write) {
    io.stdout_write = [&ran](const ByteSpans& pieces) {
      for (const auto& b : pieces) {
        ran.out.append(b.begin(), b.end());
      }
      return true;
    };
  }
  auto r = Run(ctx, module, std::move(io), options);
  EXPECT_TRUE(r.has_value()) << r.error();
  if (r) {
    ran.result = *r;
  }
  return ran;
}

// The behaviours every way of running a module shares, on each of them.
struct Engine {
  const char* name;
  std::shared_ptr<const Module> (*module)();
};

class Engines : public ::testing::TestWithParam<Engine> {
 protected:
  static const Module& module() { return *GetParam().module(); }
  static Ran run(const std::string& input, WasiIO io = {},
                 const ContextPtr& ctx = Context::Background(), const RunOptions& options = {}) {
    return runProbe(input, std::move(io), ctx, options, module());
  }
};

INSTANTIATE_TEST_SUITE_P(WasiRuntime, Engines,
                         ::testing::Values(Engine{"interpreted", probe},
                                           Engine{"interpreted_imported_memory", importingProbe},
                                           Engine{"compiled", nativeProbe}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Engines, ShowAnArgumentClocksRandomAndNoFiles) {
  WasiIO io;
  io.realtime_ns = [] { return uint64_t{1700000000123456000}; };
  io.monotonic_ns = [] { return uint64_t{42}; };
  io.random = [](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 0xab); };
  Ran ran = run("wasi", io);
  ASSERT_EQ(ran.result.outcome, Outcome::kReturned);
  JSON j = JSON::parse(ran.out);
  EXPECT_EQ(j["argc"], 1);
  EXPECT_EQ(j["argv0"], "ostrel-mls");
  EXPECT_EQ(j["envc"], 0);
  EXPECT_EQ(j["rt"], 1700000000123456000ull);
  EXPECT_EQ(j["mono"], 42);
  EXPECT_EQ(j["rtres"], 1000);
  EXPECT_EQ(j["random"], "abababababababababababababababab");
  EXPECT_EQ(j["open"], kErrnoBadf);          // no preopened directory exists
  EXPECT_EQ(j["open_std"], kErrnoNotcapable);  // a standard stream is no directory
  EXPECT_EQ(j["prestat"], kErrnoBadf);
  EXPECT_EQ(j["sock"], kErrnoBadf);
  EXPECT_EQ(j["stderr"], 0);  // standard error takes everything and keeps nothing
  EXPECT_EQ(j["stderr_written"], 9);
  EXPECT_EQ(j["seek"], kErrnoSpipe);
  EXPECT_EQ(j["write_stdin"], kErrnoNotcapable);
  EXPECT_NE(j["fopen_errno"], 0);
  EXPECT_EQ(ran.out.find("to stderr"), std::string::npos);
}

TEST_P(Engines, PassStandardInputToStandardOutput) {
  std::string request = R"({"group":"echo","data":")" + std::string(3000, 'z') + R"("})";
  Ran ran = run(request);
  EXPECT_EQ(ran.result.outcome, Outcome::kReturned);
  EXPECT_EQ(ran.out, request);
}

TEST_P(Engines, EndByExitCodeOrTrap) {
  struct Case {
    std::string command;
    Outcome outcome;
    uint32_t code;
  };
  for (const Case& c : {Case{"exit:0", Outcome::kExited, 0}, Case{"exit:2", Outcome::kExited, 2},
                        Case{"exit:77", Outcome::kExited, 77}, Case{"trap", Outcome::kTrapped, 0},
                        Case{"unknown", Outcome::kExited, 9}}) {
    Ran ran = run(c.command);
    EXPECT_EQ(ran.result.outcome, c.outcome) << c.command;
    EXPECT_EQ(ran.result.exit_code, c.code) << c.command;
  }
}

TEST_P(Engines, StopMemoryAtThePageCap) {
  Ran ran = run("grow");
  ASSERT_EQ(ran.result.outcome, Outcome::kReturned);
  JSON j = JSON::parse(ran.out);
  EXPECT_EQ(j["over"], -1);
  EXPECT_EQ(j["to_cap"], j["before"]);  // growing exactly to 4,096 pages works
  EXPECT_EQ(j["one_more"], -1);
  EXPECT_EQ(j["after"], kMaxMemoryPages);
}

// A module importing its memory runs in a buffer the runtime keeps for later runs; every run
// still starts from the module's first state (zeroed bytes, data as the module has it), also
// after a run that grew its memory, ended in a trap, or ran beside others on other threads.
TEST_P(Engines, StartEveryRunFromFreshMemory) {
  auto fresh = [] {
    Ran ran = run("stain");
    EXPECT_EQ(ran.result.outcome, Outcome::kReturned);
    JSON j = JSON::parse(ran.out);
    return j["dirty"] == 0 && j["counter"] == 8;
  };
  EXPECT_TRUE(fresh());
  for (const std::string between : {"stain", "grow", "trap", "answer", "loop"}) {
    run(between, {}, Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20)));
    EXPECT_TRUE(fresh()) << "after " << between;
  }

  std::atomic<int> stale{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!fresh()) {
          ++stale;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(stale.load(), 0);
}

TEST_P(Engines, FailARefusedWriteWholeAndKeepAnAcceptedOne) {
  for (size_t n : {100u, 101u}) {
    std::string out;
    WasiIO io;
    io.stdout_write = [&out](const ByteSpans& pieces) {
      if (out.size() + TotalSize(pieces) > 100) {
        return false;
      }
      for (const auto& b : pieces) {
        out.append(b.begin(), b.end());
      }
      return true;
    };
    Ran ran = run("write:" + std::to_string(n), io);
    if (n == 100) {
      EXPECT_EQ(ran.result.outcome, Outcome::kReturned);
      EXPECT_EQ(out.size(), 100u);
    } else {
      EXPECT_EQ(ran.result.outcome, Outcome::kExited);
      EXPECT_EQ(ran.result.exit_code, 3u);  // the probe saw its write fail
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST_P(Engines, StopAProgramThatNeverEndsWhenTheContextEnds) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  Ran ran = run("loop", {}, ctx);
  canceller.join();
  EXPECT_EQ(ran.result.outcome, Outcome::kCancelled);

  auto deadline = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  EXPECT_EQ(run("loop", {}, deadline).result.outcome, Outcome::kCancelled);
}

TEST_P(Engines, WipeMemoryOnEveryWayOut) {
  for (const std::string command : {"answer", "exit:5", "trap", "loop"}) {
    size_t seen = 0;
    bool zero = false;
    RunOptions options;
    options.after_wipe = [&](std::span<const uint8_t> mem) {
      seen = mem.size();
      zero = std::all_of(mem.begin(), mem.end(), [](uint8_t b) { return b == 0; });
    };
    run(command, {}, Context::WithTimeout(Context::Background(), std::chrono::milliseconds(20)),
        options);
    EXPECT_GT(seen, 0u) << command;
    EXPECT_TRUE(zero) << command;
  }
}

TEST(WasiRuntime, CancelledContextStopsALoopInTheStartSection) {
  // A loop in the module's start function, which instantiation would run, is stopped too:
  // (func $f (loop (br 0))) (start $f)
  std::vector<uint8_t> looping = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,  // header
                                  0x01, 0x04, 0x01, 0x60, 0x00, 0x00,              // type
                                  0x03, 0x02, 0x01, 0x00,                          // func
                                  0x08, 0x01, 0x00,                                // start
                                  0x0a, 0x09, 0x01, 0x07, 0x00, 0x03, 0x40, 0x0c, 0x00, 0x0b,
                                  0x0b};  // code
  auto compiled = InterpretedModule::Compile(looping);
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  auto start_ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto run = wasm::Run(start_ctx, **compiled, WasiIO{});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->outcome, Outcome::kCancelled);
}

TEST(WasiRuntime, RefusesBadModulesAndForeignImports) {
  const std::vector<uint8_t> header = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  auto garbage = InterpretedModule::Compile(std::vector<uint8_t>{1, 2, 3, 4});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_NE(garbage.error().find("invalid WebAssembly module"), std::string::npos);

  // (memory 5000): more than the cap allows at start.
  std::vector<uint8_t> big = header;
  big.insert(big.end(), {0x05, 0x04, 0x01, 0x00, 0x88, 0x27});
  auto too_big = InterpretedModule::Compile(big);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "module memory exceeds 4096 pages");

  // (import "env" "f" (func)): compiles, but nothing here provides it.
  std::vector<uint8_t> foreign = header;
  foreign.insert(foreign.end(), {0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x02, 0x09, 0x01, 0x03, 'e',
                                 'n', 'v', 0x01, 'f', 0x00, 0x00});
  auto compiled = InterpretedModule::Compile(foreign);
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  auto run = wasm::Run(Context::Background(), **compiled, WasiIO{});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "unsupported import env.f");

  // No _start at all.
  auto empty = InterpretedModule::Compile(header);
  ASSERT_TRUE(empty.has_value());
  auto no_start = wasm::Run(Context::Background(), **empty, WasiIO{});
  ASSERT_FALSE(no_start.has_value());
  EXPECT_EQ(no_start.error(), "module has no _start function");
}

}  // namespace
}  // namespace ostrel::wasm
