// One accepted socket: reads requests, runs their routes on the worker pools, writes answers
// and streams. Everything but the StreamSink calls runs on the connection's strand.
#ifndef OSTREL_HTTP_CONNECTION_H_
#define OSTREL_HTTP_CONNECTION_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/server_impl.h"
#include "http/stream.h"

namespace ostrel::http {

class Connection : public StreamSink, public std::enable_shared_from_this<Connection> {
 public:
  // `counted`: the connection took a slot under the connection caps (Start); otherwise it is
  // only answered 503 (Reject).
  Connection(Server::Impl& server, tcp::socket socket, std::string addr, int port, uint64_t id,
             bool counted);

  // Gives back the slots of a connection that was never closed (its I/O context went away
  // first); the server's state outlives every connection.
  ~Connection() override;

  [[nodiscard]] const asio::any_io_executor& executor() const { return ex_; }

  // On the strand.
  void Start();
  void Reject();
  void Close();
  // Closes now unless a handler is under way, whose answer then ends the connection.
  void StopGracefully();

  // Any thread (StreamSink): post to the strand.
  void StreamReady() override;
  void StreamAborted() override;

  // The handler's thread, through Response::OpenStream.
  std::shared_ptr<StreamImpl> OpenStream(Response& res, const StreamOptions& options);

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  enum class OnExpiry { kCancelRead, kClose };

  void armRead(std::chrono::milliseconds d, OnExpiry what);
  void disarmRead();
  // Ends the read under way as its deadline passes: marks it timed out for the 408.
  void endReadForDeadline();
  void armWrite();
  void disarmWrite();

  void waitNext();
  void onIdleReady(boost::system::error_code ec);
  void readHead();
  void onHead(boost::system::error_code ec);
  void runBefore();
  void afterBefore(const std::shared_ptr<Response>& res, bool answered, bool threw);
  // Reads the body, its bytes taken from the server's body budget as they arrive (pumpBody):
  // a body that finds no room waits (waitForBodyRoom), within bodyTimeout, else 503; one
  // without a credential must keep its pace (armBodyTimer), else 408; one with a credential
  // must come whole within bodyTimeout, or keep the pace from then on (armBodyTimer), else 408.
  void readBody();
  void pumpBody();
  void readBodySome();
  void onBodyRead(boost::system::error_code ec, size_t n);
  void armBodyTimer();
  void waitForBodyRoom();
  void bodyFailed(boost::system::error_code ec);
  void finishBody();
  // Takes the body of the request from what was read with its head, when all of it is there
  // (or there is none). False when it must still be read.
  [[nodiscard]] bool takeWholeBody();
  // Hands the request to a worker. With `withBefore` the route's before step runs there first,
  // in the same hand-over (the body is in the request already).
  void dispatchHandler(bool withBefore = false);
  // After a handler that opened a stream.
  void onStreamHandlerDone(bool threw);
  // The worker's thread: writes a plain answer straight to the socket as far as it goes without
  // waiting, so the client need not wait for an I/O thread to wake, then tells the I/O thread.
  struct Outgoing;
  void answerFromWorker(Response& res, bool close);
  void afterAnswer(const std::shared_ptr<Outgoing>& out);
  // Writes what is left of `out` under one write deadline, counting it against the server's
  // unread budget as it goes; then onWritten.
  void sendOut(const std::shared_ptr<Outgoing>& out);
  void writeRest(const std::shared_ptr<Outgoing>& out);
  // What the unread budget calls to drop this connection: from any thread.
  [[nodiscard]] std::function<void()> dropper();
  // Tells the server that a buffer of `bytes` was let go, so freed memory goes back to the
  // system once enough has been.
  void freed(size_t bytes);
  [[nodiscard]] bool submit(std::function<void()> task);

  void fail(int status);
  // 413 for a body past its bound: the request's own answer when its route set one.
  void tooLarge();
  void writeResponse(Response& res, bool close);
  void onWritten(boost::system::error_code ec, bool keep);
  void lingerClose();
  void lingerRead();

  // The read kept pending while a handler runs or a stream is open: it notices the client
  // leaving and keeps what a pipelining client sends next.
  void startWatch();
  void onWatch(boost::system::error_code ec, size_t n);
  void stopWatch(std::function<void()> then);
  // The client closed its sending side while a handler ran or a stream was open. It may still
  // read (nc -N, proxies that pass a half-close on), or it may have gone: see probeDeparture.
  // A long wait with no stream to probe with is ended as if the client had reset.
  void onHalfClose();
  // On an open stream after a half-close: ends a stream that ends with its client's input
  // (StreamOptions::InputEnd::kEndStream); otherwise writes the stream's keep-alive text, which
  // a reader ignores and a departed client answers with a reset, and closes on that reset.
  void probeDeparture();

  void attachStream(const std::shared_ptr<StreamImpl>& s);
  void pumpStream();
  void onStreamWritten(boost::system::error_code ec, size_t bytes);
  void streamDone();
  void finishStreamExchange();
  void armKeepAlive();

  // A body's read, or its wait for room, ended by a stop (or its wait by its deadline): 503.
  void stoppedWhileReading();
  // The body will not be read to its end: what it holds goes now.
  void abandonBody();
  // Whether bytes of a request wait to be read, in the buffer or the socket.
  [[nodiscard]] bool requestWaits();
  // Travels with a task handed to a pool; when the pool lets go of the task unrun (a stop), its
  // request is answered 503 rather than left without an answer.
  struct Unrun {
    std::weak_ptr<Connection> conn;
    std::atomic<bool> ran{false};
    ~Unrun();
  };
  [[nodiscard]] std::shared_ptr<Unrun> unrunGuard();
  // Any thread: ends the handler's turn and runs `answer` on the strand, once the read kept
  // while the handler ran is stopped. For the answers a worker cannot write itself.
  void answerOnStrand(std::function<void()> answer);

  void releaseShort();
  // Gives back the worker, linger and connection slots and leaves the server's table. Once.
  void releaseSlots();
  [[nodiscard]] size_t readRoom() const;

  Server::Impl& srv_;
  const Limits& limits_;
  tcp::socket socket_;
  const asio::any_io_executor ex_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer keepAliveTimer_;
  asio::steady_timer budgetTimer_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  const std::string addr_;
  const int port_;
  const uint64_t id_;
  const bool counted_;
  // The network of the current request's client (NetworkKey): whom the bulk pool and the
  // unread budget count it for.
  std::string clientNetwork_;

  uint64_t readGen_ = 0;
  uint64_t writeGen_ = 0;
  uint64_t keepAliveGen_ = 0;
  bool readTimedOut_ = false;
  bool closed_ = false;
  bool lingering_ = false;
  size_t lingerBytes_ = 0;
  std::array<char, 4096> lingerBuf_{};

  // The exchange under way. keepAlive_ and http11_ do not change while a handler runs, so
  // OpenStream may read them from the handler's thread.
  std::shared_ptr<Request> req_;
  const CompiledRoute* route_ = nullptr;
  size_t bodyLimit_ = 0;
  std::optional<uint64_t> announcedLength_;  // the Content-Length, when one was sent
  bool keepAlive_ = false;
  bool http11_ = true;
  bool bodyAnnounced_ = false;
  bool expectContinue_ = false;
  bool holdsShort_ = false;
  // A handler or a before step runs, or waits for a worker.
  bool handlerRunning_ = false;
  // An answer is being written (sendOut).
  bool writing_ = false;
  // What the connection reads now, when it waits for its client: the next request, a head or a
  // body. A stop answers the last two 503 (StopGracefully).
  enum class Reading { kNone, kIdle, kHead, kBody };
  Reading reading_ = Reading::kNone;
  std::string earlyBody_;  // a body that came whole with its head (takeWholeBody)

  // The body being read (readBody): its hold on the body budget, its deadline, whether it
  // must keep a pace and how much came in the pace's current window.
  std::shared_ptr<BodyBudget::Body> body_;
  std::chrono::steady_clock::time_point bodyDeadline_;
  bool paceFloor_ = false;  // Limits::minBodyRate applies
  bool paced_ = false;
  // A body with a credential (Request::credentialed) under a pace floor: it may run past its
  // deadline for as long as each window brings Limits::minBodyRate.
  bool outlasts_ = false;
  bool continueDue_ = false;
  bool readingBody_ = false;
  std::chrono::steady_clock::time_point windowStart_;
  size_t windowBytes_ = 0;

  // A worker writes its answer itself (answerFromWorker) while the I/O thread may close the
  // socket: the descriptor is closed, and that write made, under fdMu_, so the write never
  // reaches a closed or reused descriptor.
  std::mutex fdMu_;
  bool fdClosed_ = false;  // guarded by fdMu_

  bool watching_ = false;
  bool watchStopping_ = false;
  // The client will send nothing more: what it sent is answered, then the connection closes.
  bool peerDone_ = false;
  bool probed_ = false;
  std::function<void()> afterWatch_;

  std::shared_ptr<StreamImpl> stream_;
  bool streamWriting_ = false;
  bool streamFinished_ = false;
  std::vector<std::string> streamOut_;
  std::chrono::steady_clock::time_point lastStreamWrite_;

  std::string outHead_;
};

}  // namespace ostrel::http

#endif  // OSTREL_HTTP_CONNECTION_H_
