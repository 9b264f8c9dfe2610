// The server's own private PostgreSQL cluster, used when no database URL is given: initdb on
// first run into <data>/pg, reused afterwards, reachable only through a Unix socket in a fresh
// 0700 directory (no TCP port), stopped with the server.
//
// The cluster is supervised. Its postmaster is a direct child (never daemonized) in a process
// group of its own, and it is told by the kernel to shut down when the thread that started it
// goes away, so it cannot outlive a server that is killed. A postmaster that dies while the
// server runs is started again (PostgreSQL recovers from its write-ahead log), a bounded number
// of times within a window; past that the failure handler is told. At start, a postmaster left
// running in the data folder by an earlier server that was killed is stopped first.
#ifndef OSTREL_HOST_EMBEDDED_PG_H_
#define OSTREL_HOST_EMBEDDED_PG_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <tl/expected.hpp>

#include "base/files.h"

namespace ostrel::host {

struct EmbeddedOptions {
  // How long the cluster may take to accept connections, at start and at each restart.
  std::chrono::milliseconds startTimeout{60000};
  // Stop: a fast shutdown (sessions end, checkpoint) gets this long, then an immediate one
  // (no checkpoint; recovery at next start) gets immediateStopWait, then the group is killed.
  std::chrono::milliseconds fastStopWait{30000};
  std::chrono::milliseconds immediateStopWait{10000};
  // Starts after an unexpected exit: at most maxRestarts within restartWindow, the first after
  // restartBackoff, each further one after twice as long, up to maxBackoff.
  int maxRestarts = 5;
  std::chrono::milliseconds restartWindow{60000};
  std::chrono::milliseconds restartBackoff{200};
  std::chrono::milliseconds maxBackoff{5000};
};

class EmbeddedPostgres {
 public:
  using FailureHandler = std::function<void(const std::string& message)>;

  // Starts (and on first use creates) the cluster under `dataDir`. PostgreSQL refuses to run as
  // root, so a root caller runs it as the `postgres` system user, which must be able to reach
  // `dataDir`. Creates the database "ostrel" when missing. Holds `<dataDir>/pg.lock` while the
  // object lives: a second server on the same folder is refused rather than sharing the cluster.
  static tl::expected<std::unique_ptr<EmbeddedPostgres>, std::string> Start(
      const std::string& dataDir, EmbeddedOptions options = {});

  ~EmbeddedPostgres();
  EmbeddedPostgres(const EmbeddedPostgres&) = delete;
  EmbeddedPostgres& operator=(const EmbeddedPostgres&) = delete;

  // libpq connection string of the "ostrel" database. Stays valid across restarts.
  [[nodiscard]] const std::string& conninfo() const { return conninfo_; }
  // The running postmaster's process id, or -1 while there is none (between a crash and its
  // restart, after a failure, after Stop).
  [[nodiscard]] pid_t pid() const { return pid_.load(); }

  // `fn` is called once, with a message for the operator, when the cluster died and could not
  // be started again within the limits; nothing serves the database after that, so the host
  // should stop and exit non-zero. Runs on the supervising thread: it may call Stop() but must
  // not destroy this object. Called at once when that already happened.
  void OnFailure(FailureHandler fn);

  // Ends supervision and stops the cluster: fast shutdown, then immediate, then SIGKILL to its
  // process group, each step bounded by the options. Safe to call twice and from the failure
  // handler.
  void Stop();

 private:
  struct RunAs {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
  };

  EmbeddedPostgres() = default;

  void supervise();
  // Starts a postmaster and waits until it accepts connections. False when it exited, did not
  // come up in time (it is then stopped) or Stop began.
  bool launch(std::string* why);
  // Stops the running postmaster in the bounded order; reaps it.
  void shutdown();
  // Sleeps up to `d`; true when Stop began meanwhile.
  bool sleepUnlessStopping(std::chrono::milliseconds d);
  void fail(const std::string& message);

  EmbeddedOptions options_;
  RunAs as_;
  std::string cluster_;
  std::string logPath_;
  std::string socketDir_;
  std::string admin_;
  std::string conninfo_;
  LockFile lock_;

  std::atomic<pid_t> pid_{-1};
  std::thread supervisor_;
  std::mutex stopMu_;  // one Stop at a time joins the supervisor
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool started_ = false;  // the first launch ended (see startError_)
  std::string startError_;
  std::optional<std::string> failure_;
  FailureHandler onFailure_;
  std::deque<std::chrono::steady_clock::time_point> restarts_;
};

// The default data folder: /var/lib/ostrel for root, else $XDG_DATA_HOME/ostrel or
// ~/.local/share/ostrel.
std::string DefaultDataDir();

}  // namespace ostrel::host

#endif  // OSTREL_HOST_EMBEDDED_PG_H_
