// The bridge to the MLS module (ostrel-mls.wasm): where the module file is found, loading it
// once per process, and running one request in an instance of its own with JSON on its standard
// input and output. Every buffer that held the request, the answer or the instance's memory is
// zeroed before the call returns.
//
// The bundled module is also compiled into this program (wasm2c): when the file found has the
// very bytes that code was made from (same SHA-256), the compiled code runs it; any other
// module runs in wabt's interpreter. Both give the same answers, bounds and wipes; a request is
// cancelled in either when its context ends (src/wasm/native.h says how in compiled code).
#ifndef OSTREL_E2EE_MLS_BRIDGE_H_
#define OSTREL_E2EE_MLS_BRIDGE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "base/json.h"
#include "base/record.h"

struct ostrel_native_module;

namespace ostrel::e2ee {

// One request to the module, written as canonical JSON to its standard input.
struct MLSRequest {
  std::string Op;
  RawJSON State;     // the stored state, exactly as an earlier answer returned it
  Bytes SigningKey;  // the device's 64-byte Ed25519 private key
  std::string Group;
  Bytes Data;
  Bytes AAD;
  Bytes Member;  // 32-byte Ed25519 public key of the member an operation concerns

  static constexpr auto Fields() {
    return std::tuple{
        Field(&MLSRequest::Op, "op", "the operation"),
        Field(&MLSRequest::State, "state", Omit::kEmpty, "the device's stored group state"),
        Field(&MLSRequest::SigningKey, "signing_key", "the device's Ed25519 private key"),
        Field(&MLSRequest::Group, "group", "the group; empty for key_package"),
        Field(&MLSRequest::Data, "data", Omit::kEmpty, "the operation's input message"),
        Field(&MLSRequest::AAD, "aad", Omit::kEmpty, "additional data of an application message"),
        Field(&MLSRequest::Member, "member", Omit::kEmpty, "the member an operation concerns")};
  }
};

// The module's answer, read from its standard output.
struct MLSResponse {
  RawJSON State;  // the new state, opaque here: store it and send it back unchanged
  Bytes Data;
  Bytes Welcome;
  Bytes Sender;  // Ed25519 public key of whoever made a commit or sent a message
  Bytes AAD;
  uint64_t Epoch = 0;  // counted from 0: one less than the epoch of the matching roster
  std::vector<Bytes> Members;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&MLSResponse::State, "state", "the new group state"),
        Field(&MLSResponse::Data, "data", "the operation's output message"),
        Field(&MLSResponse::Welcome, "welcome", "a welcome for added members"),
        Field(&MLSResponse::Sender, "sender", "signing key of the commit's or message's sender"),
        Field(&MLSResponse::AAD, "aad", "additional data of a decrypted message"),
        Field(&MLSResponse::Epoch, "epoch", "the group's epoch after the operation"),
        Field(&MLSResponse::Members, "members", "signing keys of the group's members")};
  }
};

// A failure of MLS(). Callers tell the invalid-application-message failure apart by its kind
// (compare with ErrInvalidApplicationMessage), never by its text.
struct MLSError {
  enum class Kind { kFailure, kInvalidApplicationMessage };
  Kind kind = Kind::kFailure;
  std::string message;

  [[nodiscard]] const std::string& what() const { return message; }
  bool operator==(const MLSError&) const = default;
};

// decrypt: the capsule is not a valid application message for this group (a message to reject,
// not a broken state).
extern const MLSError ErrInvalidApplicationMessage;

// Request and answer bounds: 64 MiB each.
inline constexpr size_t kMLSRequestLimit = 67108864;
inline constexpr size_t kMLSOutputLimit = 67108864;

// Where the module is: OSTREL_MLS_MODULE when set (an absolute path by this platform's rule,
// returned without looking at the file), else ostrel-mls.wasm beside the running executable,
// else one folder up; the first that is a regular file after following links.
tl::expected<std::string, std::string> mlsModulePath();

// Reads and loads the module, once per process; every later call returns the first result.
[[nodiscard]] std::optional<std::string> initMLS();

// What the loaded module states about itself (empty texts when it states nothing).
struct MLSModuleInfo {
  std::string protocol;
  std::string implementation;
};
tl::expected<MLSModuleInfo, std::string> mlsModuleInfo();

// How the loaded module runs.
enum class MLSEngine { kCompiled, kInterpreted };

// Runs one request in a fresh instance of the module. On error the caller keeps its state.
tl::expected<MLSResponse, MLSError> MLS(const ContextPtr& ctx, const MLSRequest& request);

// Loads the module and makes ready what its next request would make first, for a caller that
// knows a request will follow and waits on something else meanwhile. Errors are left to that
// request.
void PrepareMLS();

namespace mls_testing {

// mlsModulePath with the variable's value (nullopt = unset) and the executable path given.
tl::expected<std::string, std::string> ModulePathFor(
    const std::optional<std::string>& env,
    const tl::expected<std::string, std::string>& executable);

// Forgets the start-up result so that the next call runs initMLS again.
void ResetForTest();

// Lowers the request and output bounds; zero restores the real ones.
void SetLimitsForTest(size_t request_limit, size_t output_limit);

// Sees the encoded request, the output buffer and the instance's memory after they were wiped.
using WipeObserver = std::function<void(std::span<const uint8_t> request,
                                        std::span<const uint8_t> output,
                                        std::span<const uint8_t> memory)>;
void SetWipeObserverForTest(WipeObserver observer);

// How the last run ended: its exit code (0 when it returned), or -1 when it did not end by
// itself (a trap, a cancellation, or no run at all).
int LastExitCodeForTest();

// Runs every module in the interpreter, the bundled one too, from the next start-up on.
void SetInterpretOnlyForTest(bool interpret_only);
// Makes `module`'s compiled code run the module file it was made from, as the bundled one's does.
void AddCompiledForTest(const ostrel_native_module* module);
// How the module loaded at start-up runs.
MLSEngine EngineForTest();

}  // namespace mls_testing

}  // namespace ostrel::e2ee

#endif  // OSTREL_E2EE_MLS_BRIDGE_H_
