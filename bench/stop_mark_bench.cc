// How soon `ostrel plugin` marks its runtime file stopped once asked to stop (SIGTERM, or the
// end of its input), on a quiet disk and while another process writes and flushes on the same
// file system without pause; and how often a SIGKILL soon after the SIGTERM, as Codex sends it
// (42 to 272 ms later), still finds a way in on disk.
//
//   bench_stop_mark [--runs 20] [--kill-after-ms 42]
//
// A time runs from the request to stop to the first read of the runtime file that shows the
// mark; the reader reads the file again at every change inotify reports in the state directory
// (so both a rename and a write in place wake it at once). A cell is the median, 90th
// percentile and maximum of --runs stops, "> 2000" for a stop whose mark never came within 2 s.
// Each row is measured for this build's `ostrel` and, when OSTREL_BASELINE_OSTREL names another
// build of it, for that one beside it, their runs taken in turn so both see the same load. The
// plugin needs no server: its state directory exists, so it publishes its runtime file at start;
// each stop is asked once it has answered an initialize request.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "busy_disk.h"
#include "child.h"
#include "server_process.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kMarkCap = 2000ms;

enum class Ask { kTerm, kCloseInput };

// What the runtime file says now.
enum class Runtime { kMissing, kLive, kStopped };

Runtime readRuntime(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return Runtime::kMissing;
  }
  std::stringstream text;
  text << in.rdbuf();
  JSON file = JSON::parse(text.str(), nullptr, false);
  if (!file.is_object()) {
    return Runtime::kMissing;  // half written (never seen here), or not ours
  }
  return file.value("port", 0) != 0 || !file.value("secret", "").empty() ? Runtime::kLive
                                                                         : Runtime::kStopped;
}

// Wakes at each change in one folder.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE);
  }
  ~FolderWatch() { ::close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Waits until `want` holds for the file, reading it again after each change; false at `until`.
  bool waitFor(const std::string& path, Runtime want, Clock::time_point until) {
    for (;;) {
      if (readRuntime(path) == want) {
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50))) > 0) {
        char events[4096];
        while (::read(fd_, events, sizeof events) > 0) {
        }
      }
    }
  }

 private:
  int fd_;
};

class Plugin {
 public:
  Plugin(const std::string& ostrel, const std::string& home)
      : stateDir_(home + "/connections"), watch_(madeDir(stateDir_)) {
    child_.emplace(std::vector<std::string>{
        "/usr/bin/env", "-i", "HOME=" + home, "PATH=/usr/bin:/bin", ostrel, "plugin", "--host",
        "claude", "--server", "http://127.0.0.1:9", "--state-dir", stateDir_});
    runtime_ = stateDir_ + "/runtime-" + std::to_string(child_->pid()) + ".json";
  }
  ~Plugin() {
    child_->Signal(SIGKILL);
    (void)child_->Wait();
  }

  // The runtime file shows the way in, and the plugin serves: it has answered an initialize
  // request, so its start (the publication among it) is over and a stop meets a plugin at work.
  bool serving() {
    if (!watch_.waitFor(runtime_, Runtime::kLive, Clock::now() + 30s)) {
      return false;
    }
    const std::string init =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
        R"("2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
        "\n";
    return ::write(child_->stdin_fd(), init.data(), init.size()) ==
               static_cast<ssize_t>(init.size()) &&
           child_->ReadLine().find("\"result\"") != std::string::npos;
  }

  void ask(Ask a) {
    if (a == Ask::kTerm) {
      child_->Signal(SIGTERM);
    } else {
      child_->CloseStdin();
    }
  }
  // Milliseconds from now (the request just made) until the mark shows; nullopt past the cap.
  std::optional<double> markAfter(Clock::time_point asked) {
    if (!watch_.waitFor(runtime_, Runtime::kStopped, asked + kMarkCap)) {
      return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  }
  void kill() {
    child_->Signal(SIGKILL);
    (void)child_->Wait();
  }
  [[nodiscard]] Runtime runtime() const { return readRuntime(runtime_); }

 private:
  static const std::string& madeDir(const std::string& dir) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
  }

  std::string stateDir_;
  FolderWatch watch_;
  std::optional<Child> child_;
  std::string runtime_;
};

struct Timing {
  std::vector<double> ms;
  int missed = 0;  // marks that never came within the cap
  std::string cell() const {
    if (ms.empty() && missed == 0) {
      return "not measured";
    }
    std::vector<double> all = ms;
    all.insert(all.end(), static_cast<size_t>(missed), 1e9);
    std::sort(all.begin(), all.end());
    auto at = [&](double q) {
      const double v = all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))];
      char buf[32];
      if (v >= 1e9) {
        std::snprintf(buf, sizeof buf, "> %lld", static_cast<long long>(kMarkCap.count()));
      } else {
        std::snprintf(buf, sizeof buf, "%.2f", v);
      }
      return std::string(buf);
    };
    return at(0.5) + " / " + at(0.9) + " / " + at(1.0);
  }
};

int run(int argc, char** argv) {
  int runs = 20;
  int killAfter = 42;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--kill-after-ms") == 0) {
      killAfter = std::max(0, std::atoi(argv[i + 1]));
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::pair<std::string, std::string>> builds = {
      {"this build", std::string(kBinaryDir) + "/ostrel"}};
  if (const char* base = std::getenv("OSTREL_BASELINE_OSTREL"); base != nullptr && *base != '\0') {
    builds.emplace_back("baseline", base);
  }
  TempDir scratch;
  bool complete = true;
  // Stops a serving plugin of each build in turn, --runs times over.
  auto eachStop = [&](const std::function<void(size_t build, Plugin&)>& stop) {
    for (int r = 0; r < runs; ++r) {
      for (size_t b = 0; b < builds.size(); ++b) {
        TempDir home;
        Plugin p(builds[b].second, home.path());
        if (!p.serving()) {
          complete = complete && b != 0;
          continue;
        }
        stop(b, p);
      }
    }
  };

  std::printf("%-48s", "request to stop mark, ms: median / p90 / max");
  for (const auto& [name, path] : builds) {
    std::printf(" %26s", name.c_str());
  }
  std::printf("\n");
  for (bool busy : {false, true}) {
    std::optional<BusyDisk> disk;
    if (busy) {
      disk.emplace(scratch.path() + "/busy");
    }
    for (Ask a : {Ask::kTerm, Ask::kCloseInput}) {
      std::vector<Timing> cells(builds.size());
      eachStop([&](size_t b, Plugin& p) {
        const auto asked = Clock::now();
        p.ask(a);
        if (auto ms = p.markAfter(asked)) {
          cells[b].ms.push_back(*ms);
        } else {
          ++cells[b].missed;
        }
      });
      std::printf("%-48s", (std::string(busy ? "busy disk" : "quiet disk") +
                            (a == Ask::kTerm ? ", SIGTERM" : ", end of input"))
                               .c_str());
      for (const Timing& t : cells) {
        std::printf(" %26s", t.cell().c_str());
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }

  std::printf("%-48s\n", ("way in left by a SIGKILL " + std::to_string(killAfter) +
                          " ms after SIGTERM")
                             .c_str());
  for (bool busy : {false, true}) {
    std::optional<BusyDisk> disk;
    if (busy) {
      disk.emplace(scratch.path() + "/busy");
    }
    std::vector<int> live(builds.size(), 0);
    std::vector<int> measured(builds.size(), 0);
    eachStop([&](size_t b, Plugin& p) {
      p.ask(Ask::kTerm);
      std::this_thread::sleep_for(std::chrono::milliseconds(killAfter));
      p.kill();
      ++measured[b];
      live[b] += p.runtime() == Runtime::kLive;
    });
    std::printf("%-48s", busy ? "busy disk" : "quiet disk");
    for (size_t b = 0; b < builds.size(); ++b) {
      const std::string cell = std::to_string(live[b]) + " of " + std::to_string(measured[b]);
      std::printf(" %26s", cell.c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  if (!complete) {
    std::fprintf(stderr, "bench_stop_mark: a plugin of this build never came to serve\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace ostrel::testing

int main(int argc, char** argv) { return ostrel::testing::run(argc, argv); }
