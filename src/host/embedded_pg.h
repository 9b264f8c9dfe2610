// The server's own private PostgreSQL cluster, used when no database URL is given: initdb on
// first run into <data>/pg, reused afterwards, reachable only through a Unix socket in a fresh
// 0700 directory (no TCP port), stopped with the server.
#ifndef OSTREL_HOST_EMBEDDED_PG_H_
#define OSTREL_HOST_EMBEDDED_PG_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace ostrel::host {

class EmbeddedPostgres {
 public:
  // Starts (and on first use creates) the cluster under `dataDir`. PostgreSQL refuses to run as
  // root, so a root caller runs it as the `postgres` system user, which must be able to reach
  // `dataDir`. Creates the database "ostrel" when missing.
  static tl::expected<std::unique_ptr<EmbeddedPostgres>, std::string> Start(
      const std::string& dataDir, std::chrono::seconds timeout = std::chrono::seconds(60));

  ~EmbeddedPostgres();
  EmbeddedPostgres(const EmbeddedPostgres&) = delete;
  EmbeddedPostgres& operator=(const EmbeddedPostgres&) = delete;

  // libpq connection string of the "ostrel" database.
  [[nodiscard]] const std::string& conninfo() const { return conninfo_; }
  // Fast shutdown; waits for the server to exit. Safe to call twice.
  void Stop();

 private:
  EmbeddedPostgres() = default;

  pid_t pid_ = -1;
  std::string socketDir_;
  std::string conninfo_;
};

// The default data folder: /var/lib/ostrel for root, else $XDG_DATA_HOME/ostrel or
// ~/.local/share/ostrel.
std::string DefaultDataDir();

}  // namespace ostrel::host

#endif  // OSTREL_HOST_EMBEDDED_PG_H_
