/*
 * Runs a Windows program through a Wine loader in a child process, with temporary files as its
 * standard streams. RunUnderWine polls for its end until the deadline, then passes the wait status
 * and both output files to Collect.
 */
#include "support/wine_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/capture_file.h"

namespace ostrel::testing {

// Splits at the first '=', so "a=b=c" gives "a" the value "b=c". Lines without one are skipped, a
// repeated name keeps its last value, and an unreadable file gives an empty map.
std::map<std::string, std::string> WineState(const std::string& stateFile) {
  std::map<std::string, std::string> state;
  std::ifstream in(stateFile);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) {
      state[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return state;
}

WineRun RunUnderWine(const std::string& loader, const std::string& prefix,
                     const std::filesystem::path& exe, const std::vector<std::string>& args,
                     const std::string& input,
                     const std::vector<std::pair<std::string, std::string>>& env,
                     std::chrono::seconds deadline) {
  std::vector<std::string> argv = {loader, exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into the strings of `argv`, which must not change before execv.
  for (auto& a : argv) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);

  // Files rather than pipes: nothing blocks on a full pipe, whatever the program writes.
  int inFd = UnnamedTempFile();
  int outFd = UnnamedTempFile();
  int errFd = UnnamedTempFile();
  if (inFd < 0 || outFd < 0 || errFd < 0 ||
      write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "cannot make the program's standard streams";
    return {};
  }
  // The child shares this file offset; left at the end after the write, it would make the program
  // read end of file at once.
  lseek(inFd, 0, SEEK_SET);
  pid_t pid = fork();
  if (pid == 0) {
    // A process group of its own lets kill(-pid) at the deadline also reach children the program
    // started in it.
    setpgid(0, 0);
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    // Wine turns the Unix arguments into UTF-16 by the locale's character set.
    setenv("LC_ALL", "C.UTF-8", 1);
    // Applied last, so the caller's entries override the settings above; an empty value removes
    // the variable.
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    execv(cargv[0], cargv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  close(inFd);

  auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(-pid, SIGKILL);
      // Reaps the killed child, so that `status` records the signal for Collect.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << exe.filename() << " under Wine did not end within its deadline";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  WineRun run = Collect(status, outFd, errFd);
  close(outFd);
  close(errFd);
  return run;
}

// Wine maps drive Z: to the Unix root by default, so "/tmp/a.txt" becomes "Z:\tmp\a.txt".
std::string WindowsPath(const std::filesystem::path& hostPath) {
  std::string path = "Z:" + std::filesystem::absolute(hostPath).string();
  for (char& c : path) {
    if (c == '/') {
      c = '\\';
    }
  }
  return path;
}

}  // namespace ostrel::testing
