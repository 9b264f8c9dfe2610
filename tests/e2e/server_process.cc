/*
 * Starts the server program as a child, learns its address from the first line it prints, and
 * sends HTTP requests there. The constructor blocks until that line comes, so url() is set once it
 * returns. Stop() ends the child and collects its exit code; the destructor calls it only when
 * nobody has yet.
 */
#include "server_process.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <httplib.h>

#include "test_paths.h"

namespace ostrel::testing {

ServerProcess::ServerProcess(const std::vector<std::string>& args) {
  const char* other = std::getenv("OSTREL_SERVER_BINARY");
  std::vector<std::string> argv = {
      other != nullptr && *other != '\0' ? std::string(other)
                                         : std::string(kBinaryDir) + "/ostrel-server",
      "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), args.begin(), args.end());
  bool hasData = false;
  for (const std::string& a : args) {
    // Matches `--data` itself or a `--data=` prefix, so `--database-url` does not count as naming
    // a data folder.
    hasData = hasData || a == "--data" || a.rfind("--data=", 0) == 0;
  }
  if (!hasData) {
    data_ = std::make_unique<TempDir>();
    argv.push_back("--data");
    argv.push_back(data_->path() + "/data");
  }
  child_ = std::make_unique<Child>(argv);
  const std::string first = child_->ReadLine();
  const std::string prefix = "ostrel-server listening on ";
  if (first.rfind(prefix, 0) != 0) {
    throw std::runtime_error("ostrel-server did not start: \"" + first + "\"");
  }
  url_ = first.substr(prefix.size());
}

int ServerProcess::port() const {
  return std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
}

ServerProcess::~ServerProcess() {
  if (!stopped_) {
    Stop();
  }
}

int ServerProcess::Stop() {
  stopped_ = true;
  child_->Signal(SIGTERM);
  // Reads the output to its end before waiting, so a child still writing while it shuts down
  // cannot block on a full pipe.
  child_->ReadAll();
  return child_->Wait();
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/ostrel-e2e-XXXXXX";
  // mkdtemp replaces the X's in place and creates the folder with mode 0700, hence the chmod after
  // it.
  if (mkdtemp(tmpl) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  ::chmod(tmpl, 0755);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

JSON HttpReply::json() const { return JSON::parse(body, nullptr, false); }

HttpReply Request(const std::string& base, const std::string& method, const std::string& path,
                  const std::string& body, const std::string& token) {
  httplib::Client client(base);
  client.set_read_timeout(60, 0);
  httplib::Headers headers;
  if (!token.empty()) {
    headers.emplace("Authorization", "Bearer " + token);
  }
  // Any method other than GET, POST or PUT goes out as DELETE; a GET drops `body`.
  auto send = [&]() {
    if (method == "GET") {
      return client.Get(path, headers);
    }
    if (method == "POST") {
      return client.Post(path, headers, body, "application/json");
    }
    if (method == "PUT") {
      return client.Put(path, headers, body, "application/json");
    }
    return client.Delete(path, headers, body, "application/json");
  };
  httplib::Result r = send();
  // Throws only when no answer came; a 4xx or 5xx is returned like a 200, so tests can check
  // refusals.
  if (!r) {
    throw std::runtime_error("request failed: " + httplib::to_string(r.error()));
  }
  return HttpReply{r->status, r->body, r->get_header_value("Content-Type")};
}

}  // namespace ostrel::testing
