// The bridge against a small probe module that takes its behaviour from the request's group,
// run both ways: compiled ahead of time (its compiled copy is linked into this test) and in the
// interpreter. The choice between them is tested on the bundled module.
#include "e2ee/mls_bridge.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "e2ee/identity.h"
#include "test_paths.h"
#include "wasm/native_module.h"

// The probe's ahead-of-time compiled form, with C linkage so that the name matches the linked
// object. The bridge knows it only after the suite registers it.
extern "C" const ostrel_native_module ostrel_native_wasi_probe;

namespace ostrel::e2ee {
namespace {

namespace fs = std::filesystem;

// The bridge refuses a relative module path, so the build directory has to be an absolute one.
std::string probePath() {
  std::string path = ostrel::testing::kBinaryDir;
  path += "/tests/wasm/modules/wasi-probe-imported.wasm";
  return path;
}

const std::string kBundled = std::string(ostrel::testing::kBinaryDir) + "/ostrel-mls.wasm";

// Runs each test once per engine. The probe acts on the group text, such as "exit:2" or "loop", so
// a test picks the module's behaviour through an ordinary request.
class MLSBridge : public ::testing::TestWithParam<MLSEngine> {
 protected:
  // Registered once for the suite, before the first start-up; without it the bridge would have no
  // compiled form to match to the probe's bytes.
  static void SetUpTestSuite() { mls_testing::AddCompiledForTest(&ostrel_native_wasi_probe); }

  // The start-up result is kept until a reset, so the path and the engine switch are set first and
  // the reset comes last; the next call then starts up with both.
  void SetUp() override {
    setenv("OSTREL_MLS_MODULE", probePath().c_str(), 1);
    mls_testing::SetInterpretOnlyForTest(GetParam() == MLSEngine::kInterpreted);
    mls_testing::ResetForTest();
  }
  // The wipe observers capture a test's local variables by reference, so none may stay installed
  // once the test body has returned. Limits of 0 bring back the usual bounds. The module variable
  // stays set, and the next SetUp writes it again.
  void TearDown() override {
    mls_testing::SetLimitsForTest(0, 0);
    mls_testing::SetWipeObserverForTest(nullptr);
    mls_testing::SetInterpretOnlyForTest(false);
    mls_testing::ResetForTest();
  }

  // The signing key is filler of the right length, which is enough for the probe; the test on the
  // bundled module uses a real identity's key.
  static MLSRequest request(std::string op, std::string group) {
    MLSRequest r;
    r.Op = std::move(op);
    r.Group = std::move(group);
    r.SigningKey = Bytes(64, 7);
    return r;
  }
};

TEST_P(MLSBridge, FindsTheModuleByVariableBesideTheExecutableOrOneFolderUp) {
  // The process id keeps test processes running side by side out of each other's folders, and the
  // removal that follows clears what an earlier run with the same id may have left.
  fs::path root = fs::temp_directory_path() / ("ostrel-mls-path-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  const std::string exe = (root / "bin" / "ostrel").string();
  const std::string missing = "MLS module missing; install a complete Ostrel release";

  EXPECT_EQ(mls_testing::ModulePathFor(std::string("relative/ostrel-mls.wasm"), exe).error(),
            "OSTREL_MLS_MODULE must be absolute");
  EXPECT_EQ(mls_testing::ModulePathFor(std::string("/nowhere/x.wasm"), exe).value(),
            "/nowhere/x.wasm");  // taken as it is, without looking at the file
  EXPECT_EQ(mls_testing::ModulePathFor(std::string(""), exe).error(), missing);  // empty = unset
  EXPECT_EQ(mls_testing::ModulePathFor(std::nullopt, exe).error(), missing);
  // With the variable unset the search depends on the executable's path, so a failure to find that
  // path is passed on with its own text.
  EXPECT_EQ(mls_testing::ModulePathFor(std::nullopt, tl::unexpected(std::string("no exe"))).error(),
            "no exe");

  // A directory of that name beside the executable is skipped; the parent folder's file counts.
  fs::create_directories(root / "bin" / "ostrel-mls.wasm");
  std::ofstream(root / "ostrel-mls.wasm") << "x";
  EXPECT_EQ(mls_testing::ModulePathFor(std::nullopt, exe).value(),
            (root / "ostrel-mls.wasm").string());

  // A link beside the executable to a regular file wins over the parent folder.
  fs::remove(root / "bin" / "ostrel-mls.wasm");
  std::ofstream(root / "real.wasm") << "x";
  fs::create_symlink(root / "real.wasm", root / "bin" / "ostrel-mls.wasm");
  // The result is the link's own path, not the target real.wasm: links are followed to judge the
  // file type but are not resolved in the answer.
  EXPECT_EQ(mls_testing::ModulePathFor(std::nullopt, exe).value(),
            (root / "bin" / "ostrel-mls.wasm").string());
  fs::remove_all(root);
}

TEST_P(MLSBridge, StartupResultLastsForTheProcess) {
  setenv("OSTREL_MLS_MODULE", "relative.wasm", 1);
  mls_testing::ResetForTest();
  auto first = MLS(Context::Background(), request("info", "answer"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message, "OSTREL_MLS_MODULE must be absolute");
  // Correcting the variable without a reset changes nothing: the second call still gets the first
  // call's error, because failures are remembered as well as successes.
  setenv("OSTREL_MLS_MODULE", probePath().c_str(), 1);
  auto second = MLS(Context::Background(), request("info", "answer"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "OSTREL_MLS_MODULE must be absolute");

  // An absolute path passes the path check, so this failure comes later, when the file is read,
  // and has a different text.
  setenv("OSTREL_MLS_MODULE", "/nonexistent/ostrel-mls.wasm", 1);
  mls_testing::ResetForTest();
  EXPECT_EQ(MLS(Context::Background(), request("info", "answer")).error().message,
            "MLS module unavailable");

  std::string not_wasm = (fs::temp_directory_path() / "ostrel-not-wasm.wasm").string();
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // bridge reads it.
  std::ofstream(not_wasm) << "not a module";
  setenv("OSTREL_MLS_MODULE", not_wasm.c_str(), 1);
  mls_testing::ResetForTest();
  auto bad = MLS(Context::Background(), request("info", "answer"));
  EXPECT_NE(bad.error().message.find("invalid WebAssembly module"), std::string::npos);
  fs::remove(not_wasm);
}

TEST_P(MLSBridge, DecodesAnAnswer) {
  auto r = MLS(Context::Background(), request("info", "answer"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Asked after the call, since the first call does the start-up. Without this check both
  // parameters could run on the same engine and still pass.
  EXPECT_EQ(mls_testing::EngineForTest(), GetParam());
  EXPECT_EQ(r->State.text, R"({"k":[1,2]})");
  EXPECT_EQ(r->Data, (Bytes{1, 2, 3}));
  EXPECT_EQ(r->Sender, (Bytes{4, 5}));
  EXPECT_EQ(r->Epoch, 7u);
  EXPECT_EQ(r->Members, (std::vector<Bytes>{{0}, {1}}));
}

TEST_P(MLSBridge, CallsRunAtTheSameTimeOnManyThreads) {
  // The first callers race for the one start-up run; then every call has its own instance.
  std::vector<std::thread> threads;
  // The threads only count, and the one expectation runs after the joins: 4 threads with 5 calls
  // each must give 20, so a single failed start-up or mixed-up answer shows.
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&good] {
      for (int i = 0; i < 5; ++i) {
        auto r = MLS(Context::Background(), request("info", "answer"));
        if (r && r->Epoch == 7) {
          good++;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(good.load(), 20);
}

TEST_P(MLSBridge, MapsExitCodesAndBadAnswers) {
  struct Case {
    std::string op, group;
    std::optional<MLSError> want;
  };
  const std::string refused = " rejected; synchronize or rejoin this device";
  const std::string earlier =
      "MLS state made by the earlier group-key module, which this release no longer reads; "
      "create the encrypted workspace or room again and invite its devices anew";
  auto fail = [](std::string m) { return MLSError{MLSError::Kind::kFailure, std::move(m)}; };
  // Exit code 2 means a bad application message only for decrypt; for encrypt it becomes the
  // general refusal, as exit code 1 and a trap do. Code 4 has one meaning for both operations
  // tried. A clean exit still needs an answer that decodes.
  for (const Case& c : std::vector<Case>{
           {"decrypt", "exit:2", ErrInvalidApplicationMessage},
           {"encrypt", "exit:2", fail("MLS encrypt" + refused)},
           {"decrypt", "exit:1", fail("MLS decrypt" + refused)},
           {"decrypt", "exit:4", fail(earlier)},
           {"join", "exit:4", fail(earlier)},
           {"commit", "trap", fail("MLS commit" + refused)},
           {"info", "garbage", fail("invalid MLS module response")},
           {"info", "exit:0", fail("invalid MLS module response")},  // ended well, said nothing
           {"join", "answer", std::nullopt},
       }) {
    auto r = MLS(Context::Background(), request(c.op, c.group));
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.op << " " << c.group;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.op << " " << c.group;
    EXPECT_EQ(r.error(), *c.want) << c.op << " " << c.group;
  }
  // The table compares with the shared error constant, so a change to that constant would pass
  // there; its kind and text are pinned here.
  auto invalid = MLS(Context::Background(), request("decrypt", "exit:2"));
  EXPECT_EQ(invalid.error().kind, MLSError::Kind::kInvalidApplicationMessage);
  EXPECT_EQ(invalid.error().message, "invalid MLS application message");
}

TEST_P(MLSBridge, BoundsTheRequestAndTheOutput) {
  MLSRequest req = request("info", "write:1000");
  // The request bound applies to the encoded bytes, so the exact size is measured here: a limit of
  // that size must pass and one byte less must fail.
  size_t encoded = Encode(req).size();
  bool instance_ran = false;
  // Non-empty instance memory is the sign that a module instance existed for the call.
  mls_testing::SetWipeObserverForTest(
      [&](auto, auto, std::span<const uint8_t> memory) { instance_ran = !memory.empty(); });

  mls_testing::SetLimitsForTest(encoded, 1000);
  auto exact = MLS(Context::Background(), req);
  EXPECT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_TRUE(instance_ran);

  // Cleared because the call before left it true, and a refused call might not reach the observer
  // at all.
  instance_ran = false;
  mls_testing::SetLimitsForTest(encoded - 1, 1000);
  auto over = MLS(Context::Background(), req);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "MLS state exceeds limit");
  EXPECT_FALSE(instance_ran);  // refused before any instance started

  // One byte more than the output bound: the module's write fails and it exits 3.
  mls_testing::SetLimitsForTest(0, 999);
  // The 0 given as request limit means the usual bound, not zero bytes, so the request gets
  // through and only the output is too long: 1000 bytes against 999. The caller sees the general
  // refusal.
  auto big = MLS(Context::Background(), req);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message, "MLS info rejected; synchronize or rejoin this device");
}

TEST_P(MLSBridge, CancelledContextEndsAModuleThatNeverEnds) {
  auto ctx = Context::WithCancel(Context::Background());
  // The lambda holds its own copy of the context handle, and the pause lets the module get into
  // its loop before the cancel arrives.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->Cancel();
  });
  auto r = MLS(ctx, request("decrypt", "loop"));
  // Joined before the fatal assertion: leaving the test with a joinable thread would end the whole
  // process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, Context::kCanceled);

  // A deadline stops the same loop but reports its own text, so callers can tell a timeout from a
  // cancel.
  auto deadline = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  EXPECT_EQ(MLS(deadline, request("decrypt", "loop")).error().message,
            Context::kDeadlineExceeded);
}

TEST_P(MLSBridge, WipesRequestOutputAndInstanceMemoryOnEveryPath) {
  // An empty span counts as zero here, so the request and memory are also checked for not being
  // empty. The output gets no such check, as a group like "exit:2" may write nothing.
  auto zero = [](std::span<const uint8_t> b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  };
  for (const std::string group : {"answer", "echo", "exit:2", "garbage", "loop"}) {
    bool seen = false;
    mls_testing::SetWipeObserverForTest([&](std::span<const uint8_t> request,
                                            std::span<const uint8_t> output,
                                            std::span<const uint8_t> memory) {
      // The expectations sit inside the observer and would pass silently if it never ran, so the
      // flag is checked after the call.
      seen = true;
      EXPECT_FALSE(request.empty()) << group;
      EXPECT_TRUE(zero(request)) << group;
      EXPECT_TRUE(zero(output)) << group;
      EXPECT_FALSE(memory.empty()) << group;
      EXPECT_TRUE(zero(memory)) << group;
    });
    // The deadline is what ends the "loop" group. The call's result is ignored, because wiping has
    // to happen on success and failure alike.
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
    (void)MLS(ctx, request("decrypt", group));
    EXPECT_TRUE(seen) << group;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MLSBridge,
                         ::testing::Values(MLSEngine::kCompiled, MLSEngine::kInterpreted),
                         [](const auto& info) {
                           // Used as the suffix of the test names, so a failure shows which engine
                           // it came from.
                           return info.param == MLSEngine::kCompiled ? "compiled" : "interpreted";
                         });

// Which way a module runs is decided by its bytes alone: the bundled module's, wherever the file
// is, run compiled; any other bytes, even one custom section more, in the interpreter. The
// module names itself in either case, from its own section.
TEST(MLSBridgeEngine, RunsTheBundledBytesCompiledAndAnyOtherModuleInterpreted) {
  auto bundled = ReadFileBounded(kBundled, 1 << 24);
  ASSERT_TRUE(bundled.has_value());
  const fs::path dir = fs::temp_directory_path() / ("ostrel-mls-engine-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Same bytes under another path. The changed file gets four more: section id 0, size 2, name
  // length 1 and the letter x. That string needs its explicit length, since it begins with a zero
  // byte and would otherwise be cut to nothing.
  std::ofstream(dir / "copy.wasm", std::ios::binary) << *bundled;
  // An empty custom section named "x" appended: a valid module, no longer the bundled bytes.
  std::ofstream(dir / "changed.wasm", std::ios::binary) << *bundled << std::string("\x00\x02\x01x", 4);

  // The source tree's statement of protocol and implementation, compared below with what the
  // module says of itself, so that the two cannot drift apart.
  auto engine = std::string(ostrel::testing::kSourceDir) + "/mls/engine.json";
  auto stated = JSON::parse(*ReadFileBounded(engine, 1 << 16));
  struct Case {
    std::string path;
    bool interpret_only;
    MLSEngine want;
  };
  // The first and last cases use the same file; only the interpret-only switch differs, which
  // shows that it overrides the match by bytes.
  for (const Case& c : std::vector<Case>{{kBundled, false, MLSEngine::kCompiled},
                                         {(dir / "copy.wasm").string(), false, MLSEngine::kCompiled},
                                         {(dir / "changed.wasm").string(), false,
                                          MLSEngine::kInterpreted},
                                         {kBundled, true, MLSEngine::kInterpreted}}) {
    setenv("OSTREL_MLS_MODULE", c.path.c_str(), 1);
    mls_testing::SetInterpretOnlyForTest(c.interpret_only);
    mls_testing::ResetForTest();
    MLSRequest req;
    req.Op = "key_package";
    req.SigningKey = NewIdentity()->SigningKey;
    auto r = MLS(Context::Background(), req);
    // The message is streamed only when the check fails, so error() is not touched on a result
    // that holds a value.
    EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error().message;
    EXPECT_EQ(mls_testing::EngineForTest(), c.want) << c.path;
    auto info = mlsModuleInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->protocol, stated["protocol"]) << c.path;
    EXPECT_EQ(info->implementation, stated["implementation"]) << c.path;
  }

  // A module that states nothing about itself.
  setenv("OSTREL_MLS_MODULE", probePath().c_str(), 1);
  // The last case left the switch on, so it is turned off before the reset. No MLS call follows,
  // so mlsModuleInfo has to do the start-up itself.
  mls_testing::SetInterpretOnlyForTest(false);
  mls_testing::ResetForTest();
  auto probe_info = mlsModuleInfo();
  ASSERT_TRUE(probe_info.has_value());
  EXPECT_EQ(probe_info->protocol, "");
  EXPECT_EQ(probe_info->implementation, "");
  // A plain test has no TearDown, so the start-up result is dropped here to keep the probe from
  // staying loaded for later tests.
  mls_testing::ResetForTest();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::e2ee
