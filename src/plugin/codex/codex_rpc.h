// The one JSON-RPC client of the Codex app-server, and its standard-streams transport.
//
// Frames are single JSON objects without a "jsonrpc" member. Identifiers are compared on their
// raw text, so a response written as "1" or 1.0 never answers request 1. One receiver thread per
// connection is the only reader of the transport; it fills a queue of 16 frames and closes it
// when it stops (end of input, the first failed frame, or `shutdown`). Everything else —
// `call`, `read`, `dispatch`, `initialize`, `write` — comes from one caller thread at a time,
// and the `handle` / `notice` callbacks run on that caller's thread inside `read`.
#ifndef OSTREL_PLUGIN_CODEX_RPC_H_
#define OSTREL_PLUGIN_CODEX_RPC_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"

namespace ostrel::plugin {

inline constexpr std::string_view kCodexClosed = "Codex control connection closed";
inline constexpr std::string_view kCodexNoResult = "Codex response has no result";
inline constexpr std::string_view kCodexNoHandler =
    "Ostrel has no approval or input handler for this request";
inline constexpr int kCodexMethodNotFound = -32601;
inline constexpr size_t kCodexQueueSize = 16;
inline constexpr size_t kCodexMaxFrame = size_t{8} << 20;
inline constexpr size_t kCodexLogBytes = 4096;

// One incoming frame as decoded. `ID`, `Params` and `Result` hold raw JSON text exactly as the
// peer wrote it (empty when absent).
struct CodexMessage {
  std::string ID;
  std::string Method;
  std::string Params;
  std::string Result;
  std::optional<std::string> Error;  // the error object's `message`
};

// One element of the receive queue: a frame, or the error met reading or decoding it.
struct CodexRead {
  CodexMessage Message;
  std::optional<std::string> Error;
};

// Decodes one frame; anything but a JSON object (an empty line included) is an error.
tl::expected<CodexMessage, std::string> decodeCodexMessage(std::string_view frame);

// The tail of a child's standard error: appends keep only the last 4,096 bytes (a cut may fall
// inside a multi-byte character). Thread-safe.
class BoundedLog {
 public:
  // Appends and trims; reports the full length as written and never fails.
  size_t Write(std::string_view bytes);
  // The kept text with surrounding white space removed.
  [[nodiscard]] std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// What a transport hands the receiver: the next frame's bytes, its error, or the end of input.
struct CodexFrame {
  enum class Kind { kFrame, kError, kEnd };
  Kind kind = Kind::kEnd;
  std::string bytes;  // the frame, or the error text
};

class CodexRPC {
 public:
  // Sends one frame's bytes (already ending in "\n") in a single write.
  using Writer = std::function<tl::expected<void, std::string>(std::string_view bytes)>;
  using NextFrame = std::function<CodexFrame()>;
  // A server request: (method, raw params) -> result value or error text.
  using Handler =
      std::function<tl::expected<JSON, std::string>(const std::string&, const std::string&)>;
  // A notification: (method, raw params).
  using Notice = std::function<void(const std::string&, const std::string&)>;

  // Starts the receiver thread over `next`. `closeTransport` (may be empty) ends the transport
  // so that a blocked `next` returns; it runs once, from `close()` or the destructor.
  CodexRPC(Writer in, NextFrame next, std::function<void()> closeTransport);
  ~CodexRPC();
  CodexRPC(const CodexRPC&) = delete;
  CodexRPC& operator=(const CodexRPC&) = delete;

  // Encodes `value` and writes it followed by "\n".
  tl::expected<void, std::string> write(const JSON& value);
  // The next frame after `dispatch`; kCodexClosed once the queue is closed and drained.
  tl::expected<CodexMessage, std::string> read();
  // Answers a server request, forwards a notification, and returns the frame.
  tl::expected<CodexMessage, std::string> dispatch(CodexRead element);
  // One request and its response: the raw result, "Codex <method>: <message>", or
  // kCodexNoResult. No timeout of its own: the transport's context bounds it.
  tl::expected<std::string, std::string> call(const std::string& method, const JSON& params);
  // The initialize request, then the initialized notification.
  tl::expected<void, std::string> initialize();
  // Waits until `read` would not block (a frame is queued or the queue is closed), or until
  // `stop` holds; true in the first case. `stop` runs under the queue's lock: it may only read
  // flags. A caller on another thread that changes what `stop` reads calls `poke` afterwards.
  bool waitReadable(const std::function<bool()>& stop);
  // Wakes `waitReadable` to look at its `stop` again. Any thread.
  void poke();
  // Tells the receiver to stop; later calls do nothing. Any thread.
  void shutdown();
  // The close operation: `shutdown`, ends the transport, joins the receiver. Idempotent.
  void close();

  // Extra text about the peer (a child's recent standard error); may be empty.
  std::function<std::string()> diagnostics;
  // May be set and cleared between calls (never during one).
  Handler handle;
  Notice notice;

 private:
  void receive(NextFrame next);
  // Waits for room, then queues; false when `shutdown` came first.
  bool put(CodexRead element);
  tl::expected<void, std::string> writeRaw(std::string frame);

  Writer in_;
  std::function<void()> closeTransport_;
  int64_t next_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CodexRead> queue_;
  bool queueClosed_ = false;
  bool done_ = false;

  std::once_flag closeOnce_;
  std::thread receiver_;
};

// Runs `onDone` once, on a thread of its own, when `ctx` is cancelled or passes its deadline;
// never after the watch is destroyed (the destructor joins). A null context never fires.
class ContextWatch {
 public:
  ContextWatch(const ContextPtr& ctx, std::function<void()> onDone);
  ~ContextWatch();
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The line transport over file descriptors: frames split at "\n" (a "\r" before it dropped; a
// last line without one still counts), each at most 8 MiB. `readFd` is read until its end; a
// frame is written to `writeFd` in one go. Both are owned and closed by the client's close.
std::unique_ptr<CodexRPC> newCodexRPC(int writeFd, int readFd);

// A client over a Codex program started as a child process, in a process group of its own so
// that a launcher script and the native program it starts end together.
struct CodexChild {
  std::unique_ptr<CodexRPC> rpc;  // close() kills the group and waits for the child
  std::shared_ptr<BoundedLog> log;
  pid_t pid = -1;  // also the process group
};

// Starts `program` (searched on PATH) with `args`, standard input and output as the transport
// and standard error in a bounded log; the group is killed when `ctx` ends. A start failure
// comes back with the child's log text appended after ": " when there is any.
tl::expected<CodexChild, std::string> startCodexRPC(const ContextPtr& ctx,
                                                    const std::string& program,
                                                    const std::vector<std::string>& args);

// Whether startCodexRPC could start `program`: it names, or is found on PATH as, a regular file
// this process may execute. Fails as a start would ("start Codex: <program>: <reason>"), so a
// caller can refuse before it has made anything that the child was meant to serve.
tl::expected<void, std::string> checkCodexProgram(const std::string& program);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_CODEX_RPC_H_
