// A relay between the service and the test database that loses the answer of one commit: the
// first COMMIT of a transaction whose statements named `marker` takes place in PostgreSQL, and
// the client sees its connection break instead of the answer, so it cannot know the outcome.
// Listens on a Unix socket of its own with the cluster's port number; conninfo() points there.
#ifndef OSTREL_TESTS_SUPPORT_COMMIT_CUTTER_H_
#define OSTREL_TESTS_SUPPORT_COMMIT_CUTTER_H_

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "support/test_db.h"

namespace ostrel::testing {

class CommitCutter {
 public:
  explicit CommitCutter(std::string marker) : marker_(std::move(marker)) {
    std::string host;
    std::string port = "5432";
    PQconninfoOption* options = PQconninfoParse(TestConninfo().c_str(), nullptr);
    for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
      if (o->val != nullptr && std::string_view(o->keyword) == "host") {
        host = o->val;
      } else if (o->val != nullptr && std::string_view(o->keyword) == "port") {
        port = o->val;
      }
    }
    PQconninfoFree(options);
    if (host.empty() || host.front() != '/') {
      throw std::runtime_error("the commit cutter needs the test cluster's socket folder");
    }
    upstream_ = host + "/.s.PGSQL." + port;
    dir_ = (std::filesystem::temp_directory_path() / ("ostrel-cut-" + ID("").substr(0, 12)))
               .string();
    std::filesystem::create_directories(dir_);
    listener_ = listenOn(dir_ + "/.s.PGSQL." + port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~CommitCutter() {
    stop_.store(true);
    acceptor_.join();
    for (auto& t : relays_) {
      t.join();
    }
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }

  // The test database, reached through the relay.
  [[nodiscard]] std::string conninfo() const { return TestConninfo() + " host=" + dir_; }
  // Whether a commit's answer was lost.
  [[nodiscard]] bool cut() const { return cut_.load(); }

 private:
  static int listenOn(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
      throw std::runtime_error("the commit cutter cannot listen");
    }
    return fd;
  }

  int connectUpstream() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, upstream_.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void acceptLoop() {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) {
        continue;
      }
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  // Client bytes go up as they come; the database's answers come down message by message (a
  // type byte and a length that counts itself), so the one to lose can be recognised.
  void relay(int client) {
    const int server = connectUpstream();
    std::string down;      // the database's bytes not yet passed on
    std::string upSeen;    // the tail of what the client sent, to find the marker across reads
    bool armed = false;    // this connection's transaction named the marker
    bool open = server >= 0;
    char buf[64 * 1024];
    while (open && !stop_.load()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) {
        continue;
      }
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0 || !sendAll(server, std::string_view(buf, static_cast<size_t>(n)))) {
          break;
        }
        upSeen.append(buf, static_cast<size_t>(n));
        if (upSeen.find(marker_) != std::string::npos) {
          armed = true;
        }
        if (upSeen.size() > marker_.size()) {
          upSeen.erase(0, upSeen.size() - marker_.size());
        }
      }
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        down.append(buf, static_cast<size_t>(n));
        size_t whole = 0;
        while (down.size() - whole >= 5) {
          uint32_t length = 0;
          std::memcpy(&length, down.data() + whole + 1, 4);
          length = ntohl(length);
          if (down.size() - whole < 1 + static_cast<size_t>(length)) {
            break;
          }
          const std::string_view message(down.data() + whole, 1 + length);
          if (armed && message[0] == 'C' && message.substr(5) == std::string_view("COMMIT\0", 7) &&
              !cut_.exchange(true)) {
            open = false;  // committed; the client never hears of it
            break;
          }
          whole += 1 + length;
        }
        if (!sendAll(client, std::string_view(down.data(), whole))) {
          break;
        }
        down.erase(0, whole);
      }
    }
    ::close(client);
    if (server >= 0) {
      ::close(server);
    }
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::string marker_;
  std::string upstream_;
  std::string dir_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor alone until it is joined
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_SUPPORT_COMMIT_CUTTER_H_
