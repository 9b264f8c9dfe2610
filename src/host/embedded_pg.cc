#include "host/embedded_pg.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <libpq-fe.h>

#include "base/log.h"

namespace ostrel::host {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
// Socket directories are made by mkdtemp from this template; a leftover one is recognised by it.
constexpr const char* kSocketDirPrefix = "/tmp/ostrel-pgsock-";
// The signal the kernel sends the postmaster when the thread that started it ends (the server
// was killed): a fast shutdown, which ends the sessions and leaves a clean checkpoint.
constexpr int kDeathSignal = SIGINT;

enum class Death { kNone, kSignal };

// Starts `argv` in its own process group as the cluster's user, output appended to `logPath`.
// With Death::kSignal the child is bound to the calling thread: the kernel sends it
// kDeathSignal when that thread ends.
tl::expected<pid_t, std::string> spawn(bool drop, uid_t uid, gid_t gid,
                                       const std::vector<std::string>& argv,
                                       const std::string& logPath, Death death) {
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) {
    return tl::unexpected("open " + logPath + ": " + std::strerror(errno));
  }
  if (drop) {
    (void)::fchown(logFd, uid, gid);
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(logFd);
    return tl::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    // The server blocks its stop signals and ignores SIGPIPE; neither belongs to PostgreSQL,
    // and an ignored signal would survive exec.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      ::sigaction(sig, &dfl, nullptr);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    // Straight to the cluster's user, no runuser in between: the process started here is the
    // postmaster itself, so the death signal below is set on it.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      _exit(126);
    }
    // After the change of user, which clears any death signal set before it.
    if (death == Death::kSignal) {
      if (::prctl(PR_SET_PDEATHSIG, kDeathSignal) != 0) {
        _exit(126);
      }
      if (::getppid() != parent) {
        _exit(125);  // the server is gone already: nothing to serve
      }
    }
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(logFd);
  return pid;
}

std::string describeExit(int status) {
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status));
  }
  if (WIFEXITED(status)) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  return "status " + std::to_string(status);
}

// Reaps `pid` (a child) if it ends within `d`; true when it is gone.
bool reapWithin(pid_t pid, milliseconds d, int* status = nullptr) {
  auto until = Clock::now() + d;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status != nullptr) {
        *status = st;
      }
      return true;
    }
    if (Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::string> readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
    return std::nullopt;
  }
  return std::string(buf, static_cast<size_t>(n));
}

std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// Whether a process that is not our child still runs (a zombie waiting for its reaper has
// stopped running).
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) {
    return false;
  }
  auto stat = ReadFileBounded("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
  }
  size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

bool goneWithin(pid_t pid, milliseconds d) {
  auto until = Clock::now() + d;
  while (running(pid)) {
    if (Clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

enum class Owner { kOurCluster, kOther, kUnknown };

// Whether `pid` is a PostgreSQL server working in `cluster` (the postmaster makes its data
// folder its working directory).
Owner ownerOf(pid_t pid, const std::string& cluster) {
  const std::string proc = "/proc/" + std::to_string(pid);
  auto comm = ReadFileBounded(proc + "/comm", 256);
  auto cwd = readLink(proc + "/cwd");
  if (!comm || !cwd) {
    return Owner::kUnknown;
  }
  std::string name = *comm;
  while (!name.empty() && name.back() == '\n') {
    name.pop_back();
  }
  return name == "postgres" && *cwd == canonical(cluster) ? Owner::kOurCluster : Owner::kOther;
}

// Ends what a postmaster that died (killed, crashed) left of its cluster: its sessions and
// helper processes live on for a while and hold its shared memory, and PostgreSQL refuses to
// start while they do. REQUIRES: no postmaster of ours runs in `cluster` (the data folder's lock
// is held and the last one was reaped), so every PostgreSQL process working there is such a
// leftover.
void endOrphans(const std::string& cluster) {
  std::vector<pid_t> orphans;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    long long v = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), v);
    if (err != std::errc() || end != name.data() + name.size() || v <= 1 || v > INT_MAX) {
      continue;
    }
    const auto pid = static_cast<pid_t>(v);
    if (pid != ::getpid() && ownerOf(pid, cluster) == Owner::kOurCluster) {
      orphans.push_back(pid);
    }
  }
  for (pid_t pid : orphans) {
    LogWarn("ending PostgreSQL process " + std::to_string(pid) + " left by a postmaster that "
            "is gone");
    ::kill(pid, SIGKILL);
  }
  for (pid_t pid : orphans) {
    goneWithin(pid, milliseconds(5000));
  }
}

// The last FATAL line of the cluster's log ("pre-existing shared memory block ... is still in
// use"), as ": <line>", or nothing: why a start failed, without sending the reader to the file.
std::string lastFatal(const std::string& logPath) {
  auto text = ReadFileBounded(logPath, 4 << 20);
  if (!text) {
    return "";
  }
  const size_t at = text->rfind("FATAL:");
  if (at == std::string::npos) {
    return "";
  }
  std::string line = text->substr(at, text->find('\n', at) - at);
  if (line.size() > 300) {
    line.resize(300);
  }
  return ": " + line;
}

struct PidFile {
  pid_t pid = 0;
  std::string socketDir;
};

// The first line (process id) and fifth (socket directory) of a cluster's postmaster.pid.
std::optional<PidFile> readPidFile(const std::string& cluster) {
  auto text = ReadFileBounded(cluster + "/postmaster.pid", 4096);
  if (!text) {
    return std::nullopt;
  }
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= text->size() && lines.size() < 6) {
    size_t nl = text->find('\n', at);
    lines.push_back(text->substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) {
      break;
    }
    at = nl + 1;
  }
  PidFile f;
  long long v = 0;
  const std::string& first = lines[0];
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
  if (ec != std::errc() || end != first.data() + first.size() || v <= 1 || v > INT_MAX) {
    return std::nullopt;
  }
  f.pid = static_cast<pid_t>(v);
  if (lines.size() >= 5) {
    f.socketDir = lines[4];
  }
  return f;
}

// Removes a socket directory of ours once the postmaster that listened in it is gone: its
// socket and socket lock stay behind when it did not shut down cleanly. A directory whose socket
// lock names a running process is left alone.
void removeSocketDir(const std::string& dir) {
  if (dir.size() <= std::strlen(kSocketDirPrefix) || dir.rfind(kSocketDirPrefix, 0) != 0 ||
      dir.find('/', std::strlen(kSocketDirPrefix)) != std::string::npos) {
    return;
  }
  const std::string lock = dir + "/.s.PGSQL.5432.lock";
  if (auto text = ReadFileBounded(lock, 4096); text) {
    const std::string first = text->substr(0, text->find('\n'));
    long long pid = 0;
    auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), pid);
    if (ec == std::errc() && pid > 1 && pid <= INT_MAX && running(static_cast<pid_t>(pid))) {
      return;
    }
    ::unlink((dir + "/.s.PGSQL.5432").c_str());
    ::unlink(lock.c_str());
  }
  ::rmdir(dir.c_str());
}

// A postmaster still running in `cluster` was left by a server that was killed (this process
// holds the data folder's lock, so no live server owns it): stop it in the same bounded order as
// our own. A postmaster.pid naming a process that is gone (or a zombie), or a live process that
// is no PostgreSQL of this cluster (the number was reused), is removed, as PostgreSQL would
// refuse to start over it.
tl::expected<void, std::string> stopLeftover(const std::string& cluster,
                                             const EmbeddedOptions& options) {
  auto file = readPidFile(cluster);
  if (!file) {
    return {};
  }
  const pid_t pid = file->pid;
  if (!running(pid)) {
    // Gone, or a zombie its new parent has not reaped yet: PostgreSQL's own check counts a
    // zombie as alive and would refuse to start, and nothing can run in the cluster now (this
    // process holds the data folder's lock), so the file goes.
    ::unlink((cluster + "/postmaster.pid").c_str());
    removeSocketDir(file->socketDir);
    return {};
  }
  switch (ownerOf(pid, cluster)) {
    case Owner::kOther:
      LogWarn("removing a stale postmaster.pid: process " + std::to_string(pid) +
              " is not a PostgreSQL of " + cluster);
      ::unlink((cluster + "/postmaster.pid").c_str());
      return {};
    case Owner::kUnknown:
      return tl::unexpected("process " + std::to_string(pid) + " may be a PostgreSQL still " +
                            "running in " + cluster + "; stop it and start again");
    case Owner::kOurCluster:
      break;
  }
  LogWarn("stopping PostgreSQL (pid " + std::to_string(pid) + ") left running in " + cluster +
          " by an earlier ostrel-server");
  // A postmaster we started leads its own process group; the group then holds only it and
  // its sessions, and the last resort takes them all.
  const bool leadsGroup = ::getpgid(pid) == pid;
  ::kill(pid, SIGINT);
  if (!goneWithin(pid, options.fastStopWait)) {
    ::kill(pid, SIGQUIT);
    if (!goneWithin(pid, options.immediateStopWait)) {
      if (leadsGroup) {
        ::killpg(pid, SIGKILL);
      } else {
        ::kill(pid, SIGKILL);
      }
      if (!goneWithin(pid, milliseconds(5000))) {
        return tl::unexpected("could not stop PostgreSQL (pid " + std::to_string(pid) +
                              ") left running in " + cluster);
      }
    }
  }
  removeSocketDir(file->socketDir);
  return {};
}

// Replaces the content of the (already locked) lock file at `path` with `note`.
tl::expected<void, std::string> writeLockNote(const std::string& path,
                                                     const std::string& note) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return tl::unexpected("open " + path + ": " + std::strerror(errno));
  }
  const bool ok = ::write(fd, note.data(), note.size()) == static_cast<ssize_t>(note.size());
  ::close(fd);
  if (!ok) {
    return tl::unexpected("write " + path + ": " + std::strerror(errno));
  }
  return {};
}

tl::expected<void, std::string> ownedDir(const std::string& dir, bool drop, uid_t uid,
                                         gid_t gid) {
  if (auto r = MakePrivateDirs(dir); !r) {
    return r;
  }
  if (drop && ::chown(dir.c_str(), uid, gid) != 0) {
    return tl::unexpected("chown " + dir + ": " + std::strerror(errno));
  }
  ::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace

std::string DefaultDataDir() {
  if (::geteuid() == 0) {
    return "/var/lib/ostrel";
  }
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x == '/') {
    return std::string(x) + "/ostrel";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.local/share/ostrel";
}

tl::expected<std::unique_ptr<EmbeddedPostgres>, std::string> EmbeddedPostgres::Start(
    const std::string& dataDir, EmbeddedOptions options) {
  std::unique_ptr<EmbeddedPostgres> pg(new EmbeddedPostgres());
  pg->options_ = options;
  if (::geteuid() == 0) {
    struct passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) {
      return tl::unexpected(std::string("running as root needs the postgres system user"));
    }
    pg->as_ = RunAs{true, pw->pw_uid, pw->pw_gid};
  }
  const RunAs& as = pg->as_;
  // Under root the whole data folder belongs to the cluster's user; root can still write in it.
  if (auto r = ownedDir(dataDir, as.drop, as.uid, as.gid); !r) {
    return tl::unexpected(r.error());
  }
  std::string lockError;
  switch (pg->lock_.TryLock(dataDir + "/pg", &lockError)) {
    case LockFile::Result::kAcquired:
      break;
    case LockFile::Result::kBusy:
      return tl::unexpected("another ostrel-server is using the data folder " + dataDir);
    case LockFile::Result::kError:
      return tl::unexpected(lockError);
  }
  pg->cluster_ = dataDir + "/pg";
  pg->logPath_ = dataDir + "/postgres.log";
  if (!exists(pg->cluster_ + "/PG_VERSION")) {
    if (auto r = ownedDir(pg->cluster_, as.drop, as.uid, as.gid); !r) {
      return tl::unexpected(r.error());
    }
    auto pid = spawn(as.drop, as.uid, as.gid,
                     {std::string(kBin) + "/initdb", "-D", pg->cluster_, "-A", "trust", "-U",
                      "postgres", "-E", "UTF8", "--locale=C.UTF-8"},
                     pg->logPath_, Death::kNone);
    int status = 0;
    if (pid) {
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (!pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return tl::unexpected((pid ? "initdb failed; see " + pg->logPath_ : pid.error()) +
                            " (the postgres user must be able to reach " + dataDir + ")");
    }
  }
  if (auto r = stopLeftover(pg->cluster_, options); !r) {
    return tl::unexpected(r.error());
  }
  // The socket directory of the previous owner, which may have been killed before removing it.
  if (auto previous = ReadFileBounded(pg->lock_.path(), 4096); previous) {
    removeSocketDir(*previous);
  }

  // Unix socket paths are short (107 bytes), so the socket lives in a fresh private directory.
  std::string tmpl = std::string(kSocketDirPrefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return tl::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  }
  pg->socketDir_ = tmpl;
  if (auto r = ownedDir(pg->socketDir_, as.drop, as.uid, as.gid); !r) {
    return tl::unexpected(r.error());
  }
  // The lock file names the socket directory, so the next owner can clear it away if this
  // process is killed.
  if (auto r = writeLockNote(pg->lock_.path(), pg->socketDir_); !r) {
    return tl::unexpected(r.error());
  }
  pg->admin_ = "host=" + pg->socketDir_ + " port=5432 user=postgres";
  pg->conninfo_ = pg->admin_ + " dbname=ostrel";

  // The supervising thread starts every postmaster, the first one included: the kernel's
  // death signal follows the thread that forked, and this one lives as long as the cluster.
  pg->supervisor_ = std::thread([p = pg.get()] { p->supervise(); });
  std::string startError;
  {
    std::unique_lock lock(pg->mu_);
    pg->cv_.wait(lock, [&] { return pg->started_; });
    startError = pg->startError_;
  }
  if (!startError.empty()) {
    return tl::unexpected(startError + "; see " + pg->logPath_);
  }

  PGconn* c = PQconnectdb((pg->admin_ + " dbname=postgres connect_timeout=10").c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, "SELECT 1 FROM pg_database WHERE datname = 'ostrel'");
    bool have = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    PQclear(r);
    if (!have) {
      r = PQexec(c, "CREATE DATABASE ostrel");
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
  }
  std::string err = ok ? "" : PQerrorMessage(c);
  PQfinish(c);
  if (!ok) {
    return tl::unexpected("create database: " + err);
  }
  return pg;
}

bool EmbeddedPostgres::sleepUnlessStopping(milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return stopping_; });
}

bool EmbeddedPostgres::launch(std::string* why) {
  endOrphans(cluster_);
  auto child = spawn(as_.drop, as_.uid, as_.gid,
                     {std::string(kBin) + "/postgres", "-D", cluster_, "-k", socketDir_, "-c",
                      "listen_addresses=", "-p", "5432"},
                     logPath_, Death::kSignal);
  if (!child) {
    *why = child.error();
    return false;
  }
  pid_ = *child;
  const std::string ping = admin_ + " dbname=postgres connect_timeout=2";
  const auto deadline = Clock::now() + options_.startTimeout;
  // PQPING_REJECT while it starts up or recovers from a crash; OK once it takes sessions.
  while (PQping(ping.c_str()) != PQPING_OK) {
    int status = 0;
    if (::waitpid(*child, &status, WNOHANG) == *child) {
      pid_ = -1;
      *why = "PostgreSQL stopped while starting (" + describeExit(status) + ")" +
             lastFatal(logPath_);
      return false;
    }
    if (Clock::now() >= deadline) {
      *why = "PostgreSQL did not start in time";
      shutdown();
      return false;
    }
    if (sleepUnlessStopping(milliseconds(50))) {
      *why = "stopping";
      shutdown();
      return false;
    }
  }
  return true;
}

void EmbeddedPostgres::shutdown() {
  const pid_t pid = pid_;
  if (pid <= 0) {
    return;
  }
  ::kill(pid, SIGINT);  // fast shutdown: roll back open transactions, checkpoint, exit
  if (!reapWithin(pid, options_.fastStopWait)) {
    LogWarn("PostgreSQL did not finish a fast shutdown in time; asking for an immediate one");
    ::kill(pid, SIGQUIT);  // immediate shutdown: no checkpoint, recovery at the next start
    if (!reapWithin(pid, options_.immediateStopWait)) {
      LogWarn("PostgreSQL did not stop in time; killing it");
      ::killpg(pid, SIGKILL);  // the postmaster and its sessions: the group is theirs alone
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  pid_ = -1;
}

void EmbeddedPostgres::fail(const std::string& message) {
  FailureHandler fn;
  {
    std::lock_guard lock(mu_);
    failure_ = message;
    fn = onFailure_;
  }
  LogError(message);
  if (fn) {
    fn(message);
  }
}

void EmbeddedPostgres::supervise() {
  // The first start: a postmaster that exits at once has usually met what an earlier one left
  // behind (its sessions still ending), so it gets a few tries within the start timeout.
  std::string why;
  bool up = false;
  const auto startDeadline = Clock::now() + options_.startTimeout;
  milliseconds backoff = options_.restartBackoff;
  for (int attempt = 1;; ++attempt) {
    up = launch(&why);
    if (up || attempt >= std::max(1, options_.maxRestarts) || Clock::now() >= startDeadline ||
        sleepUnlessStopping(backoff)) {
      break;
    }
    backoff = std::min(backoff * 2, options_.maxBackoff);
  }
  {
    std::lock_guard lock(mu_);
    started_ = true;
    startError_ = up ? "" : why;
    cv_.notify_all();
  }
  if (!up) {
    return;
  }

  while (true) {
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, milliseconds(100), [this] { return stopping_; })) {
        break;
      }
    }
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
      continue;
    }
    pid_ = -1;
    LogWarn("the embedded PostgreSQL stopped unexpectedly (" +
            (r > 0 ? describeExit(status) : std::string("gone")) + "); starting it again");
    // Restarts within the window, oldest first; past the limit the host is told.
    bool running = false;
    while (!running) {
      const auto now = Clock::now();
      while (!restarts_.empty() && now - restarts_.front() > options_.restartWindow) {
        restarts_.pop_front();
      }
      if (static_cast<int>(restarts_.size()) >= options_.maxRestarts) {
        fail("the embedded PostgreSQL stopped and could not be started again (" +
             std::to_string(options_.maxRestarts) + " tries within " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                options_.restartWindow)
                                .count()) +
             " s); see " + logPath_);
        return;
      }
      restarts_.push_back(now);
      milliseconds wait = options_.restartBackoff;
      for (size_t i = 1; i < restarts_.size() && wait < options_.maxBackoff; ++i) {
        wait *= 2;
      }
      if (sleepUnlessStopping(std::min(wait, options_.maxBackoff))) {
        return;
      }
      std::string whyNot;
      running = launch(&whyNot);
      if (running) {
        LogInfo("the embedded PostgreSQL is running again");
      } else {
        {
          std::lock_guard lock(mu_);
          if (stopping_) {
            return;
          }
        }
        LogWarn("the embedded PostgreSQL did not start again: " + whyNot);
      }
    }
  }
  shutdown();
}

void EmbeddedPostgres::OnFailure(FailureHandler fn) {
  std::optional<std::string> already;
  {
    std::lock_guard lock(mu_);
    onFailure_ = fn;
    already = failure_;
  }
  if (already && fn) {
    fn(*already);
  }
}

void EmbeddedPostgres::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (supervisor_.get_id() == std::this_thread::get_id()) {
    return;  // from the failure handler: the thread ends when the handler returns
  }
  std::lock_guard serial(stopMu_);
  if (supervisor_.joinable()) {
    supervisor_.join();
  }
  shutdown();  // a no-op once the supervisor has stopped its postmaster
  if (!socketDir_.empty()) {
    removeSocketDir(socketDir_);
    socketDir_.clear();
  }
  lock_.Unlock();
}

EmbeddedPostgres::~EmbeddedPostgres() { Stop(); }

}  // namespace ostrel::host
