// A blocking TCP client for exact bytes: tests send malformed, slow or partial requests and read
// answers with a deadline on every wait.
#ifndef OSTREL_TESTS_HTTP_RAW_CLIENT_H_
#define OSTREL_TESTS_HTTP_RAW_CLIENT_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::http::testing {

using namespace std::chrono_literals;

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool hasHeader(std::string_view name) const;
};

class RawClient {
 public:
  enum class Receive { kNormal, kSmallBuffer };
  // Connects to 127.0.0.1:port, from `source` (another loopback address) when given. A small
  // receive buffer lets a server writing to a client that does not read fill up soon. Null
  // when the connection is refused or not accepted within `connectTimeout`.
  static std::unique_ptr<RawClient> Connect(int port, const std::string& source = "",
                                            Receive receive = Receive::kNormal,
                                            std::chrono::milliseconds connectTimeout = 5s);
  // A socket not yet connected: made ahead while descriptors are plentiful.
  static std::unique_ptr<RawClient> Unconnected();
  [[nodiscard]] bool ConnectTo(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends all of `bytes`; false when the peer refused them (closed, reset) or on timeout.
  bool Send(std::string_view bytes, std::chrono::milliseconds timeout = 5s);
  // One answer: the head, then a Content-Length or chunked body, or everything up to the close
  // when neither is given. nullopt on timeout or when the connection ends first.
  std::optional<RawResponse> ReadResponse(std::chrono::milliseconds timeout = 5s);
  // Only the head of an answer (for streams); the body is read with ReadChunk.
  std::optional<RawResponse> ReadHead(std::chrono::milliseconds timeout = 5s);
  // The next chunk of a chunked body ("" for the last chunk), nullopt on timeout or close.
  std::optional<std::string> ReadChunk(std::chrono::milliseconds timeout = 5s);
  // True when the server closed the connection (end of stream or reset) within `timeout`;
  // bytes that arrive meanwhile are kept.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s);
  // Everything received up to now or until the timeout passes with nothing new.
  std::string Drain(std::chrono::milliseconds quiet = 200ms);
  void ShutdownWrite();
  // Makes the close abortive: the server sees the connection reset instead of its input ending.
  void SetResetOnClose();
  [[nodiscard]] int fd() const { return fd_; }

 private:
  explicit RawClient(int fd) : fd_(fd) {}
  // Reads more into buf_; false on close, error or timeout.
  bool fill(std::chrono::steady_clock::time_point deadline);
  bool readLine(std::string& line, std::chrono::steady_clock::time_point deadline);
  bool readExact(size_t n, std::string& out, std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// One request over a fresh connection; nullopt when no answer came.
std::optional<RawResponse> Exchange(int port, const std::string& request,
                                    std::chrono::milliseconds timeout = 5s);

}  // namespace ostrel::http::testing

#endif  // OSTREL_TESTS_HTTP_RAW_CLIENT_H_
