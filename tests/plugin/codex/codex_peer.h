// The app-server's side of a Codex client over a pair of sockets, scripted line by line.
#ifndef OSTREL_TESTS_PLUGIN_CODEX_PEER_H_
#define OSTREL_TESTS_PLUGIN_CODEX_PEER_H_

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "plugin/codex/codex_rpc.h"

namespace ostrel::plugin {

// The app-server's side: lines written raw, lines read one at a time.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    int toClient[2];
    int toPeer[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toClient), 0);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toPeer), 0);
    out_ = toClient[0];
    in_ = toPeer[0];
    rpc = newCodexRPC(toPeer[1], toClient[1]);
  }
  ~ScriptedPeer() {
    rpc.reset();
    ::close(out_);
    ::close(in_);
  }

  void send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(out_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      done += static_cast<size_t>(n);
    }
  }
  void line(std::string_view frame) { send(std::string(frame) + "\n"); }
  // Ends the peer's output: the client sees the end of input.
  void hangUp() { ::shutdown(out_, SHUT_WR); }

  // The next line the client wrote, without its newline.
  std::string next() {
    while (true) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char chunk[4096];
      ssize_t n = ::recv(in_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return "<closed>";
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  JSON nextJSON() { return JSON::parse(next()); }

  std::unique_ptr<CodexRPC> rpc;

 private:
  int out_ = -1;
  int in_ = -1;
  std::string buf_;
};

}  // namespace ostrel::plugin

#endif  // OSTREL_TESTS_PLUGIN_CODEX_PEER_H_
