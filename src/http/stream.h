// The server side of Response::OpenStream: a bounded queue of chunks the connection drains.
#ifndef OSTREL_HTTP_STREAM_H_
#define OSTREL_HTTP_STREAM_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/server.h"

namespace ostrel::http {

// What a stream tells the connection that writes it. Both calls may come from any thread and
// must only post work to the connection's strand.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // There is something new to write (or the stream was closed).
  virtual void StreamReady() = 0;
  // The stream was dropped (its buffer bound was passed): close the connection.
  virtual void StreamAborted() = 0;
};

enum class StreamFraming {
  kChunked,  // HTTP/1.1: each write is one chunk, Close writes the last chunk
  kRaw,      // HTTP/1.0: bytes as they are, the connection closes at the end
  kDetached, // no connection (a Response used outside a server): writes are only counted
};

class StreamImpl : public Stream {
 public:
  StreamImpl(std::weak_ptr<StreamSink> sink, StreamFraming framing, size_t maxBuffer,
             StreamOptions options);

  bool Write(std::string data) override;
  void Close() override;
  [[nodiscard]] bool Open() const override;
  void OnEnd(std::function<void()> fn) override;
  bool WaitEnd(std::chrono::milliseconds timeout) override;
  bool WaitBuffered(size_t bytes, std::chrono::milliseconds timeout) override;

  // For the connection (on its strand).
  // Queues bytes that are already framed (the response head), ahead of any chunk.
  void QueueRaw(std::string bytes);
  // Moves what is queued into `out`; the bytes stay counted until Written.
  void Take(std::vector<std::string>& out);
  void Written(size_t bytes);
  // Close was called and everything queued (the last chunk included) has been taken.
  [[nodiscard]] bool Drained() const;
  // Allows the next Write or Close to notify the connection again.
  void ClearReady();
  // Ends the stream: later writes fail, OnEnd callbacks run here, WaitEnd returns. Idempotent.
  void End();
  [[nodiscard]] bool Ended() const;
  [[nodiscard]] const StreamOptions& options() const { return options_; }
  [[nodiscard]] StreamFraming framing() const { return framing_; }

 private:
  void notifyLocked(std::unique_lock<std::mutex>& lock);

  const std::weak_ptr<StreamSink> sink_;
  const StreamFraming framing_;
  const size_t maxBuffer_;
  const StreamOptions options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t unwritten_ = 0;  // queued plus taken but not yet written
  bool closing_ = false;
  bool ended_ = false;
  bool finished_ = false;  // ended and the OnEnd callbacks have returned: WaitEnd waits for it
  bool readyPending_ = false;
  std::vector<std::function<void()>> onEnd_;
};

}  // namespace ostrel::http

// The hook a server puts into each Response before its handler runs.
struct ostrel::http::Response::StreamHook {
  // Opens the stream on the connection: sends the head and returns the stream.
  std::function<std::shared_ptr<StreamImpl>(Response&, const std::string& contentType,
                                            const StreamOptions&)>
      open;
  std::shared_ptr<StreamImpl> stream;
};

#endif  // OSTREL_HTTP_STREAM_H_
