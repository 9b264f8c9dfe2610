#include "semantic/command_evaluator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/spawn.h"

extern char** environ;

namespace ostrel::semantic {

namespace {

// Variables a provider program may need to find its tools and reach its service; nothing else
// of the server's environment (database address, other secrets) is passed on.
constexpr const char* kPassedVariables[] = {"PATH",        "HOME",        "LANG",     "LC_ALL",
                                            "TMPDIR",      "TZ",          "HTTPS_PROXY",
                                            "https_proxy", "HTTP_PROXY",  "http_proxy",
                                            "NO_PROXY",    "no_proxy",    "SSL_CERT_FILE",
                                            "SSL_CERT_DIR"};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

// A started program and its group; the destructor kills the group and reaps the program, so no
// way out of a call leaves a process behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Kills the whole group and reaps the program.
  void kill() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(-pid_, SIGKILL);
    if (!reaped_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    pid_ = -1;
  }

  // Waits for the program's exit until `ctx` ends; true with its status, false on the deadline.
  bool wait(const ContextPtr& ctx, int* status) {
    while (true) {
      pid_t r = ::waitpid(pid_, status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return true;
      }
      if (r < 0 && errno != EINTR) {
        reaped_ = true;
        return false;
      }
      if (ctx->WaitFor(std::chrono::milliseconds(2))) {
        return false;
      }
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

std::string doneError(const ContextPtr& ctx) {
  return "classifier program stopped: " + ctx->Err().value_or(Context::kCanceled);
}

}  // namespace

tl::expected<Result, std::string> CommandEvaluator::Evaluate(const ContextPtr& ctx,
                                                             const JSON& input,
                                                             const Questions& questions) {
  if (ctx->Done()) {
    return tl::unexpected(doneError(ctx));
  }
  std::string request;
  {
    JsonWriter w;
    w.BeginObject();
    w.Key("model");
    w.String(options_.Model);
    w.Key("input");
    w.Value(input);
    w.Key("questions");
    WriteValue(w, questions);
    w.EndObject();
    request = w.Take();
  }

  // Socket pairs rather than pipes: writing to a program that stopped reading fails with EPIPE
  // under MSG_NOSIGNAL instead of raising SIGPIPE in the server.
  int in[2];
  int out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    return tl::unexpected(std::string("classifier program cannot start"));
  }
  Fd inParent(in[0]);
  Fd inChild(in[1]);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    return tl::unexpected(std::string("classifier program cannot start"));
  }
  Fd outParent(out[0]);
  Fd outChild(out[1]);

  std::vector<std::string> env;
  for (const char* name : kPassedVariables) {
    if (const char* v = std::getenv(name)) {
      env.push_back(std::string(name) + "=" + v);
    }
  }
  env.push_back("OSTREL_SEMANTIC_API_KEY=" + options_.APIKey);
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::string sh = "/bin/sh";
  std::string dashC = "-c";
  std::string command = options_.Command;
  char* argv[] = {sh.data(), dashC.data(), command.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inChild.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outChild.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const GroupSpawnAttr spawnAttr;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, spawnAttr.get(), argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return tl::unexpected(std::string("classifier program cannot start"));
  }
  Child child(pid);
  inChild.reset();
  outChild.reset();

  std::string output;
  size_t written = 0;
  bool inOpen = true;
  while (true) {
    if (ctx->Done()) {
      return tl::unexpected(doneError(ctx));
    }
    pollfd fds[2];
    int n = 0;
    fds[n++] = pollfd{outParent.get(), POLLIN, 0};
    if (inOpen) {
      fds[n++] = pollfd{inParent.get(), POLLOUT, 0};
    }
    int timeout = 20;
    if (auto left = ctx->Remaining()) {
      timeout = static_cast<int>(std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1, 0, 20));
    }
    int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR) {
      return tl::unexpected(std::string("classifier program lost"));
    }
    if (inOpen && n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t w = ::send(inParent.get(), request.data() + written, request.size() - written,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        written += static_cast<size_t>(w);
      }
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == request.size()) {
        // Done, or the program stopped reading: it may still answer from what it read.
        ::shutdown(inParent.get(), SHUT_WR);
        inParent.reset();
        inOpen = false;
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16384];
      ssize_t r = ::recv(outParent.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) {
        output.append(buf, static_cast<size_t>(r));
        if (output.size() > options_.MaxOutput) {
          return tl::unexpected(std::string("classifier answer too large"));
        }
      } else if (r == 0) {
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        return tl::unexpected(std::string("classifier program lost"));
      }
    }
  }

  int status = 0;
  if (!child.wait(ctx, &status)) {
    return tl::unexpected(doneError(ctx));
  }
  child.kill();  // anything the program left running in its group goes with it
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return tl::unexpected(std::string("classifier program failed"));
  }
  Result result;
  if (auto ok = Decode(output, result); !ok) {
    return tl::unexpected(std::string("classifier answer unreadable"));
  }
  return result;
}

}  // namespace ostrel::semantic
