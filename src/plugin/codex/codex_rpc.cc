/*
 * Carries JSON-RPC to and from a Codex app-server as newline-ended frames over a pair of
 * descriptors or a child's standard streams. The receiver thread pulls frames from the transport,
 * decodes them and puts them in a bounded queue; the caller's thread takes them out in `read`,
 * which also answers server requests and forwards notifications. One mutex and one condition
 * variable guard the queue and its flags. Closing has a fixed order: stop the queue, end the
 * transport, then join the receiver. For a child process, ending the transport also kills and
 * reaps it.
 */
#include "plugin/codex/codex_rpc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/platform/files.h"
#include "base/platform/process.h"
#include "base/platform/streams.h"
#include "base/platform/system.h"
#include "core/common/text.h"

namespace ostrel::plugin {

namespace {

constexpr std::string_view kClientVersion = "0.4.0";

std::string decodeError(std::string_view why) {
  return "decode Codex message: " + std::string(why);
}

// Resetting to -1 makes a second close do nothing, which `LineTransport` relies on when its
// destructor runs after `CloseWrite`.
void closeFd(int& fd) {
  if (fd >= 0) {
    platform::CloseFd(fd);
    fd = -1;
  }
}

// Writes all of `bytes`; a closed peer is an error, never SIGPIPE.
tl::expected<void, std::string> writeAll(int fd, std::string_view bytes) {
  if (platform::SendAll(fd, bytes.data(), bytes.size()) != 0) {
    return tl::unexpected("write to Codex: " + std::string(std::strerror(errno)));
  }
  return {};
}

// One wake-up for the readers of a child's streams, so that close() never waits on a peer (or
// a grandchild holding a stream) that keeps it open.
using WakePipe = platform::WakeGroup;

// Reads what `fd` has, or waits for it; 0 at end of input or when woken, -1 with errno. What
// the peer already wrote is read before a wake-up counts, so the last words of a child that
// exited are kept.
ssize_t readWoken(int fd, WakePipe& wake, char* buf, size_t size) {
  ssize_t n = wake.Read(fd, buf, size);
  // A wake-up is passed on as end of input, so the frame reader and the standard error copier both
  // finish through their ordinary end path.
  return n == WakePipe::kWoken ? 0 : n;
}

// The line framing of the stdio transport.
class LineReader {
 public:
  LineReader(int fd, std::shared_ptr<WakePipe> wake) : fd_(fd), wake_(std::move(wake)) {
    buf_.reserve(4096);
  }

  // Searches the buffer before reading, because one read may bring several lines; the rest stays
  // in `buf_` for later calls.
  CodexFrame Next() {
    while (true) {
      // The search resumes at `scanned_`, so a long line is not rescanned after a read: with
      // 70,000 bytes held and no newline, the next search starts at offset 70,000.
      if (size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        // Measured after the "\r" is dropped, so a line of exactly 8 MiB passes with either
        // ending.
        if (line.size() > kCodexMaxFrame) {
          return {CodexFrame::Kind::kError, tooLong()};
        }
        return {CodexFrame::Kind::kFrame, std::move(line)};
      }
      scanned_ = buf_.size();
      // A line may end in "\r\n": one byte more than the frame limit is still a whole frame.
      if (buf_.size() > kCodexMaxFrame + 1) {
        return {CodexFrame::Kind::kError, tooLong()};
      }
      // An unfinished last line is handed out once. That empties `buf_` while `eof_` stays set, so
      // the next call reports the end.
      if (eof_) {
        if (buf_.empty()) {
          return {CodexFrame::Kind::kEnd, {}};
        }
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        return {CodexFrame::Kind::kFrame, std::move(line)};
      }
      char chunk[65536];
      ssize_t n = readWoken(fd_, *wake_, chunk, sizeof chunk);
      if (n < 0) {
        return {CodexFrame::Kind::kError, "read from Codex: " + std::string(std::strerror(errno))};
      }
      if (n == 0) {
        eof_ = true;
        // Goes round again instead of returning, so that bytes still in the buffer come out before
        // the end is reported.
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  static std::string tooLong() { return "Codex frame exceeds 8 MiB"; }

  // Borrowed: `LineTransport` owns and closes the descriptor, so it must outlive the reads made
  // here.
  int fd_;
  std::shared_ptr<WakePipe> wake_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// The descriptors of the line transport: the write end is closed by the close operation, the
// read end when the client goes away.
struct LineTransport {
  // Guards `w` between the writer and `CloseWrite`, so the descriptor cannot be closed, and its
  // number reused, in the middle of a write.
  std::mutex mu;
  int w = -1;
  int r = -1;
  std::shared_ptr<WakePipe> wake = std::make_shared<WakePipe>();
  ~LineTransport() {
    closeFd(w);
    closeFd(r);
  }
  void CloseWrite() {
    std::lock_guard lock(mu);
    closeFd(w);
  }
};

// The writer and the close callback share ownership of the transport. Both are members of the
// client, so the read end stays open until the client's destructor has joined the receiver.
std::unique_ptr<CodexRPC> lineClient(const std::shared_ptr<LineTransport>& t,
                                     std::function<void()> closeMore) {
  auto reader = std::make_shared<LineReader>(t->r, t->wake);
  CodexRPC::Writer writer = [t](std::string_view bytes) -> tl::expected<void, std::string> {
    std::lock_guard lock(t->mu);
    if (t->w < 0) {
      return tl::unexpected(std::string(kCodexClosed));
    }
    return writeAll(t->w, bytes);
  };
  return std::make_unique<CodexRPC>(
      std::move(writer), [reader] { return reader->Next(); },
      [t, closeMore = std::move(closeMore)] {
        // The write end closes first, so later writes fail with kCodexClosed. The wake-up comes
        // last: `closeMore` may end a child, and what that child already wrote can still be read
        // before the receiver is released.
        t->CloseWrite();
        if (closeMore) {
          closeMore();
        }
        t->wake->Wake();
      });
}

}  // namespace

tl::expected<CodexMessage, std::string> decodeCodexMessage(std::string_view frame) {
  auto node = ParseJSON(frame);
  if (!node) {
    return tl::unexpected(decodeError(node.error()));
  }
  if (node->kind != JsonNode::Kind::kObject) {
    return tl::unexpected(decodeError("frame is not a JSON object"));
  }
  CodexMessage m;
  if (const JsonNode* id = node->Find("id")) {
    m.ID = std::string(id->raw);
  }
  // A null method counts as absent, which leaves the frame to be treated as a response.
  if (const JsonNode* method = node->Find("method"); method != nullptr && !method->IsNull()) {
    if (method->kind != JsonNode::Kind::kString) {
      return tl::unexpected(decodeError("method is not a string"));
    }
    m.Method = method->str;
  }
  if (const JsonNode* params = node->Find("params")) {
    m.Params = std::string(params->raw);
  }
  if (const JsonNode* result = node->Find("result")) {
    m.Result = std::string(result->raw);
  }
  // A null error counts as absent, so a response holding both "error":null and a result still
  // succeeds.
  if (const JsonNode* error = node->Find("error"); error != nullptr && !error->IsNull()) {
    if (error->kind != JsonNode::Kind::kObject) {
      return tl::unexpected(decodeError("error is not an object"));
    }
    std::string message;
    if (const JsonNode* text = error->Find("message"); text != nullptr && !text->IsNull()) {
      if (text->kind != JsonNode::Kind::kString) {
        return tl::unexpected(decodeError("error message is not a string"));
      }
      message = text->str;
    }
    // Set even when the error object has no message: an empty string here still marks the response
    // as failed.
    m.Error = std::move(message);
  }
  return m;
}

size_t BoundedLog::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // A write that fills the log by itself replaces the old text, so a huge write is never appended
  // whole. Otherwise the front is trimmed: 4,000 bytes held plus 200 new make 4,200, and the first
  // 104 go.
  if (bytes.size() >= kCodexLogBytes) {
    text_.assign(bytes.substr(bytes.size() - kCodexLogBytes));
  } else {
    text_.append(bytes);
    if (text_.size() > kCodexLogBytes) {
      text_.erase(0, text_.size() - kCodexLogBytes);
    }
  }
  return bytes.size();
}

std::string BoundedLog::String() const {
  std::lock_guard lock(mu_);
  return std::string(core::TrimSpace(text_));
}

CodexRPC::CodexRPC(Writer in, NextFrame next, std::function<void()> closeTransport)
    : in_(std::move(in)), closeTransport_(std::move(closeTransport)) {
  receiver_ = std::thread([this, next = std::move(next)]() mutable { receive(std::move(next)); });
}

CodexRPC::~CodexRPC() { close(); }

// Runs on the receiver thread. A read or decoding error is queued like a message and then ends the
// loop, so the caller gets the frames before it, then the error, then kCodexClosed.
void CodexRPC::receive(NextFrame next) {
  while (true) {
    CodexFrame frame = next();
    if (frame.kind == CodexFrame::Kind::kEnd) {
      break;
    }
    CodexRead element;
    if (frame.kind == CodexFrame::Kind::kError) {
      element.Error = std::move(frame.bytes);
    } else if (auto m = decodeCodexMessage(frame.bytes)) {
      element.Message = std::move(*m);
    } else {
      element.Error = std::move(m.error());
    }
    // Noted before the element is moved into the queue, after which it can no longer be examined.
    const bool failed = element.Error.has_value();
    if (!put(std::move(element)) || failed) {
      break;
    }
  }
  std::lock_guard lock(mu_);
  queueClosed_ = true;
  cv_.notify_all();
}

bool CodexRPC::put(CodexRead element) {
  std::unique_lock lock(mu_);
  // A slow caller holds the receiver here at 16 queued elements. `shutdown` must also end this
  // wait, or the join in `close` would hang on a full queue.
  cv_.wait(lock, [&] { return done_ || queue_.size() < kCodexQueueSize; });
  if (done_) {
    return false;
  }
  queue_.push_back(std::move(element));
  // Wakes all waiters because room, arrival and shutdown share one condition variable; waking just
  // one could pick a thread whose condition still fails.
  cv_.notify_all();
  return true;
}

tl::expected<void, std::string> CodexRPC::writeRaw(std::string frame) {
  frame += '\n';
  return in_(frame);
}

tl::expected<void, std::string> CodexRPC::write(const JSON& value) {
  return writeRaw(CanonicalJSON(value));
}

tl::expected<CodexMessage, std::string> CodexRPC::read() {
  CodexRead element;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || queueClosed_; });
    // A closed queue is still drained first; only an empty one reports closure.
    if (queue_.empty()) {
      return tl::unexpected(std::string(kCodexClosed));
    }
    element = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
  }
  // Called with the lock released, since callbacks and writes may take long and the receiver needs
  // the lock to queue more frames.
  return dispatch(std::move(element));
}

tl::expected<CodexMessage, std::string> CodexRPC::dispatch(CodexRead element) {
  if (element.Error) {
    return tl::unexpected(std::move(*element.Error));
  }
  CodexMessage& m = element.Message;
  // Both a method and an id mean a server request, which is always given an answer: the handler's
  // result, its error text, or kCodexNoHandler when none is set. A method alone is a notification,
  // and a frame without a method passes through untouched.
  if (!m.Method.empty() && !m.ID.empty()) {
    tl::expected<JSON, std::string> answer = tl::unexpected(std::string(kCodexNoHandler));
    if (handle) {
      answer = handle(m.Method, m.Params);
    }
    // The identifier goes back exactly as the peer wrote it.
    std::string frame = "{\"id\":" + m.ID;
    if (answer) {
      frame += ",\"result\":" + CanonicalJSON(*answer) + "}";
    } else {
      frame += ",\"error\":{\"code\":" + std::to_string(kCodexMethodNotFound) + ",\"message\":";
      AppendJsonString(frame, answer.error());
      frame += "}}";
    }
    if (auto ok = writeRaw(std::move(frame)); !ok) {
      return tl::unexpected(ok.error());
    }
  } else if (!m.Method.empty() && notice) {
    notice(m.Method, m.Params);
  }
  return std::move(m);
}

// Ids count up from 1 and are compared as text. The wait goes through `read`, so server requests
// and notifications arriving before the response are still served, and the callbacks may run
// during a call.
tl::expected<std::string, std::string> CodexRPC::call(const std::string& method,
                                                      const JSON& params) {
  ++next_;
  const std::string expected = std::to_string(next_);
  JsonWriter w;
  w.BeginObject();
  w.Key("id");
  w.Int(next_);
  w.Key("method");
  w.String(method);
  w.Key("params");
  w.Value(params);
  w.EndObject();
  if (auto ok = writeRaw(w.Take()); !ok) {
    return tl::unexpected(ok.error());
  }
  while (true) {
    auto m = read();
    if (!m) {
      return tl::unexpected(m.error());
    }
    // Frames with a method were already handled by `dispatch`. A response to some other id is
    // discarded, so two calls cannot overlap on one client.
    if (!m->Method.empty() || m->ID != expected) {
      continue;
    }
    if (m->Error) {
      return tl::unexpected("Codex " + method + ": " + *m->Error);
    }
    // The raw text is tested, so a result of null, held as the four letters "null", counts as a
    // result; only an absent one fails.
    if (!m->Result.empty()) {
      return std::move(m->Result);
    }
    return tl::unexpected(std::string(kCodexNoResult));
  }
}

tl::expected<void, std::string> CodexRPC::initialize() {
  JSON params{{"clientInfo", {{"name", "ostrel"}, {"version", kClientVersion}}},
              {"capabilities", {{"experimentalApi", true}}}};
  if (auto r = call("initialize", params); !r) {
    return tl::unexpected(r.error());
  }
  // Written directly rather than through `call`: a notification has no id, so waiting for a reply
  // would block.
  return writeRaw(R"({"method":"initialized"})");
}

bool CodexRPC::waitReadable(const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || queueClosed_ || stop(); });
  return !queue_.empty() || queueClosed_;
}

void CodexRPC::poke() {
  // Taking the lock closes the gap between a waiter testing `stop` and going to sleep; a
  // notification sent in that gap would be lost.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void CodexRPC::shutdown() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void CodexRPC::close() {
  // A second thread calling at the same time waits until the first has finished, so the receiver
  // has been joined when either returns.
  std::call_once(closeOnce_, [this] {
    // Must come before the join: it frees a receiver waiting for queue room, while ending the
    // transport frees one waiting for input.
    shutdown();
    if (closeTransport_) {
      closeTransport_();
    }
    if (receiver_.joinable()) {
      receiver_.join();
    }
  });
}

// Held by shared pointer in the cancel callback and the thread as well, so a callback arriving
// late still finds a live mutex.
struct ContextWatch::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool cancelled = false;
};

ContextWatch::ContextWatch(const ContextPtr& ctx, std::function<void()> onDone)
    : state_(std::make_shared<State>()) {
  if (!ctx) {
    return;
  }
  auto st = state_;
  uint64_t id = ctx->OnCancel([st] {
    std::lock_guard lock(st->mu);
    st->cancelled = true;
    st->cv.notify_all();
  });
  // Waits for stop, cancellation or the deadline. `onDone` runs on this thread, so it must not
  // destroy the watch, whose destructor joins it.
  thread_ = std::thread([st, ctx, id, fn = std::move(onDone)] {
    std::unique_lock lock(st->mu);
    const auto deadline = ctx->Deadline();
    while (!st->stop && !st->cancelled) {
      if (!deadline) {
        st->cv.wait(lock);
      } else if (st->cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
        break;
      }
    }
    // Decided under the lock, so a stop already requested wins over a deadline passing at the same
    // moment.
    const bool fire = !st->stop;
    // The cancel callback and the destructor take this mutex too, so neither the removal nor
    // `onDone` may run while it is held.
    lock.unlock();
    if (id != 0) {
      ctx->RemoveCallback(id);
    }
    if (fire && fn) {
      fn();
    }
  });
}

ContextWatch::~ContextWatch() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    state_->cv.notify_all();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

// There is no child to kill here, so the wake-up alone releases a receiver whose peer keeps its
// end open.
std::unique_ptr<CodexRPC> newCodexRPC(int writeFd, int readFd) {
  auto t = std::make_shared<LineTransport>();
  t->w = writeFd;
  t->r = readFd;
  return lineClient(t, {});
}

namespace {

// The child and its process group (a job on Windows). The group is killed only while the
// leader is not yet reaped, so its number cannot belong to anyone else.
struct ChildGroup {
  std::unique_ptr<platform::ChildProcess> child;

  void Kill() { child->Kill(); }
  void Reap() { child->Reap(); }
};

struct ChildStreams {
  std::shared_ptr<ChildGroup> group = std::make_shared<ChildGroup>();
  std::unique_ptr<ContextWatch> watch;
  std::thread errCopier;
  int errFd = -1;
  std::shared_ptr<WakePipe> wake = std::make_shared<WakePipe>();
  // The copier reads from `errFd`, so it is joined before the descriptor is closed.
  ~ChildStreams() {
    if (errCopier.joinable()) {
      errCopier.join();
    }
    closeFd(errFd);
  }
};

}  // namespace

tl::expected<void, std::string> checkCodexProgram(const std::string& program) {
  auto refuse = [&](int error) {
    return tl::unexpected("start Codex: " + program + ": " + std::strerror(error));
  };
  std::string file = program;
  // A name with a slash, such as "./codex", is used as a path; a bare "codex" is searched for.
  if (program.find('/') == std::string::npos) {
    // The search posix_spawnp makes, with its default path when PATH is unset.
    auto found = platform::LookPath(program, platform::GetEnv("PATH").value_or("/bin:/usr/bin"));
    if (!found) {
      return refuse(ENOENT);
    }
    file = *found;
  }
  if (int error = platform::ExecutableFileError(file); error != 0) {
    return refuse(error);
  }
  return {};
}

tl::expected<CodexChild, std::string> startCodexRPC(const ContextPtr& ctx,
                                                    const std::string& program,
                                                    const std::vector<std::string>& args) {
  auto log = std::make_shared<BoundedLog>();
  auto fail = [&](const std::string& what) -> tl::unexpected<std::string> {
    std::string text = "start Codex: " + what;
    if (std::string tail = log->String(); !tail.empty()) {
      text += ": " + tail;
    }
    return tl::unexpected(text);
  };
  if (ctx && ctx->Done()) {
    return fail(*ctx->Err());
  }
  // Socket pairs for the protocol streams (on POSIX): a peer that went away fails a write with
  // EPIPE instead of raising SIGPIPE here. A group of its own: the npm `codex` is a launcher
  // script whose native app-server would outlive a kill of the launcher alone.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = platform::ChildProcess::Start(argv);
  if (!started) {
    return fail(started.error());
  }
  // Copied out now, because the child object is moved into the group below.
  const int in = (*started)->in;
  const int out = (*started)->out;
  const int err = (*started)->err;
  const pid_t pid = (*started)->pid();

  auto streams = std::make_shared<ChildStreams>();
  streams->group->child = std::move(*started);
  streams->errFd = err;
  // Captures the descriptor, wake-up and log but not `streams`: a thread holding its own owner
  // would keep it alive.
  streams->errCopier = std::thread([fd = err, wake = streams->wake, log] {
    char buf[4096];
    while (true) {
      ssize_t n = readWoken(fd, *wake, buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      log->Write(std::string_view(buf, static_cast<size_t>(n)));
    }
  });
  // Captures only the group, for the same reason: `streams` owns the watch.
  streams->watch =
      std::make_unique<ContextWatch>(ctx, [group = streams->group] { group->Kill(); });

  auto t = std::make_shared<LineTransport>();
  t->w = in;
  t->r = out;
  auto rpc = lineClient(t, [streams] {
    // The kill precedes the reap, which waits for the child to exit. The copier is woken only
    // afterwards, so that the child's last error output reaches the log before the join.
    streams->group->Kill();
    streams->group->Reap();
    streams->watch.reset();
    streams->wake->Wake();
    if (streams->errCopier.joinable()) {
      streams->errCopier.join();
    }
  });
  rpc->diagnostics = [log] { return log->String(); };
  return CodexChild{std::move(rpc), log, pid};
}

}  // namespace ostrel::plugin
