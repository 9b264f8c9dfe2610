#include "host/embedded_pg.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "base/files.h"
#include "base/log.h"

namespace ostrel::host {

namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

struct RunAs {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

tl::expected<RunAs, std::string> runAs() {
  if (::geteuid() != 0) {
    return RunAs{};
  }
  struct passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) {
    return tl::unexpected(std::string("running as root needs the postgres system user"));
  }
  return RunAs{true, pw->pw_uid, pw->pw_gid};
}

// Starts `argv` in its own process group as the cluster's user, output appended to `logPath`.
tl::expected<pid_t, std::string> spawn(const RunAs& as, const std::vector<std::string>& argv,
                                       const std::string& logPath) {
  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) {
    return tl::unexpected("open " + logPath + ": " + std::strerror(errno));
  }
  if (as.drop) {
    (void)::fchown(logFd, as.uid, as.gid);
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(logFd);
    return tl::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    if (as.drop && (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 ||
                    ::setuid(as.uid) != 0)) {
      _exit(126);
    }
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(logFd);
  return pid;
}

tl::expected<void, std::string> runToEnd(const RunAs& as, const std::vector<std::string>& argv,
                                         const std::string& logPath) {
  auto pid = spawn(as, argv, logPath);
  if (!pid) {
    return tl::unexpected(pid.error());
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return tl::unexpected(argv[0] + " failed; see " + logPath);
  }
  return {};
}

tl::expected<void, std::string> ownedDir(const std::string& dir, const RunAs& as) {
  if (auto r = MakePrivateDirs(dir); !r) {
    return r;
  }
  if (as.drop && ::chown(dir.c_str(), as.uid, as.gid) != 0) {
    return tl::unexpected("chown " + dir + ": " + std::strerror(errno));
  }
  ::chmod(dir.c_str(), 0700);
  return {};
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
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
    const std::string& dataDir, std::chrono::seconds timeout) {
  auto as = runAs();
  if (!as) {
    return tl::unexpected(as.error());
  }
  // Under root the whole data folder belongs to the cluster's user; root can still write in it.
  if (auto r = ownedDir(dataDir, *as); !r) {
    return tl::unexpected(r.error());
  }
  const std::string cluster = dataDir + "/pg";
  const std::string logPath = dataDir + "/postgres.log";
  if (!exists(cluster + "/PG_VERSION")) {
    if (auto r = ownedDir(cluster, *as); !r) {
      return tl::unexpected(r.error());
    }
    auto r = runToEnd(*as,
                      {std::string(kBin) + "/initdb", "-D", cluster, "-A", "trust", "-U",
                       "postgres", "-E", "UTF8", "--locale=C.UTF-8"},
                      logPath);
    if (!r) {
      return tl::unexpected(r.error() + " (the postgres user must be able to reach " + dataDir +
                            ")");
    }
  }

  // Unix socket paths are short (107 bytes), so the socket lives in a fresh private directory.
  char tmpl[] = "/tmp/ostrel-pgsock-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    return tl::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  }
  std::unique_ptr<EmbeddedPostgres> pg(new EmbeddedPostgres());
  pg->socketDir_ = tmpl;
  if (auto r = ownedDir(pg->socketDir_, *as); !r) {
    return tl::unexpected(r.error());
  }
  auto pid = spawn(*as,
                   {std::string(kBin) + "/postgres", "-D", cluster, "-k", pg->socketDir_, "-c",
                    "listen_addresses=", "-p", "5432"},
                   logPath);
  if (!pid) {
    return tl::unexpected(pid.error());
  }
  pg->pid_ = *pid;

  const std::string admin = "host=" + pg->socketDir_ + " port=5432 user=postgres";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (PQping((admin + " dbname=postgres connect_timeout=2").c_str()) != PQPING_OK) {
    int status = 0;
    if (::waitpid(pg->pid_, &status, WNOHANG) == pg->pid_) {
      pg->pid_ = -1;
      return tl::unexpected("PostgreSQL stopped at start; see " + logPath);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return tl::unexpected("PostgreSQL did not start in time; see " + logPath);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  PGconn* c = PQconnectdb((admin + " dbname=postgres").c_str());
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
  pg->conninfo_ = admin + " dbname=ostrel";
  return pg;
}

void EmbeddedPostgres::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGINT);  // fast shutdown: roll back open transactions, checkpoint, exit
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!socketDir_.empty()) {
    ::rmdir(socketDir_.c_str());
    socketDir_.clear();
  }
}

EmbeddedPostgres::~EmbeddedPostgres() { Stop(); }

}  // namespace ostrel::host
