// The built ostrel-server as a child process on a free loopback port, and a small JSON client
// for its routes.
#ifndef OSTREL_TESTS_E2E_SERVER_PROCESS_H_
#define OSTREL_TESTS_E2E_SERVER_PROCESS_H_

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "child.h"

namespace ostrel::testing {

class TempDir;

class ServerProcess {
 public:
  // Starts build/ostrel-server (or the program OSTREL_SERVER_BINARY names, so a load driver can
  // measure another build) with `args` added to "--listen 127.0.0.1:0" and waits for it to say
  // where it listens. Without a --data argument it gets a data folder of its own (its blob key
  // and attachments), removed with the object.
  explicit ServerProcess(const std::vector<std::string>& args);
  // Stops it with SIGTERM when still running.
  ~ServerProcess();

  [[nodiscard]] const std::string& url() const { return url_; }
  // The port of url().
  [[nodiscard]] int port() const;
  // The server's process id, to read its memory from /proc.
  [[nodiscard]] pid_t pid() const { return child_->pid(); }
  // SIGTERM, then the exit code.
  int Stop();

 private:
  std::unique_ptr<TempDir> data_;
  std::unique_ptr<Child> child_;
  std::string url_;
  bool stopped_ = false;
};

// A private temporary folder that the postgres user can reach (a root run hands the embedded
// cluster to that user), removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct HttpReply {
  int status = 0;
  std::string body;
  std::string contentType;
  // The body as JSON (discarded when it is not JSON).
  [[nodiscard]] JSON json() const;
};

// One request to `base` + `path`; `token` empty sends no Authorization header.
HttpReply Request(const std::string& base, const std::string& method, const std::string& path,
                  const std::string& body = "", const std::string& token = "");

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_SERVER_PROCESS_H_
