// PostgreSQL access: a connection pool, transactions, and the row reader that both satisfy.
//
// Every statement is parameterised ($1, $2, ...); arguments travel as text (or SQL NULL), so no
// outside input ever becomes part of statement text. Database failures throw (pqxx exceptions);
// they are caught once at the boundary and reported as operation_failed. Only the absence of a
// row is an answer, and QueryRow says it with std::nullopt.
//
// A connection that broke (the server restarted, an administrator ended the session) is never
// handed out again: the pool drops it and the next borrower gets a fresh one. IsDatabaseUnavailable
// tells such failures apart from every other, so the boundary can answer "try again shortly"
// instead of a plain internal error.
#ifndef OSTREL_CORE_DB_H_
#define OSTREL_CORE_DB_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "base/bytes.h"
#include "base/context.h"
#include "base/json.h"
#include "base/time.h"

namespace ostrel::core {

// One statement argument in PostgreSQL's text form, or NULL.
class SqlArg {
 public:
  SqlArg(std::nullptr_t) {}  // NOLINT: implicit by design
  SqlArg(std::string v) : text_(std::move(v)) {}
  SqlArg(std::string_view v) : text_(std::string(v)) {}
  SqlArg(const char* v) : text_(std::string(v)) {}
  SqlArg(bool v) : text_(v ? "true" : "false") {}
  SqlArg(int v) : text_(std::to_string(v)) {}
  SqlArg(long v) : text_(std::to_string(v)) {}
  SqlArg(long long v) : text_(std::to_string(v)) {}
  SqlArg(unsigned long v) : text_(std::to_string(v)) {}
  SqlArg(const Time& v) : text_(v.Format()) {}
  SqlArg(const JSON& v) : text_(CanonicalJSON(v)) {}
  SqlArg(const RawJSON& v) {
    if (!v.text.empty()) {
      text_ = v.text;
    }
  }
  // bytea in PostgreSQL's hex input form.
  static SqlArg Bytea(const Bytes& b) { return SqlArg(std::string("\\x") + HexEncode(b)); }
  template <class T>
  SqlArg(const std::optional<T>& v) {
    if (v) {
      text_ = SqlArg(*v).text_;
    }
  }

  [[nodiscard]] const char* c_str() const { return text_ ? text_->c_str() : nullptr; }

 private:
  std::optional<std::string> text_;
};

using SqlArgs = std::vector<SqlArg>;

// A statement on a hot path, run as a prepared statement: the database parses and plans it once
// per pooled connection instead of on every call (planning costs more than executing most of
// these). A fresh connection, such as the one that replaces a broken one, prepares it again on
// its first use. The name is derived from the text, so equal texts share one server-side
// statement; two different texts that hash alike fail loudly instead of running the wrong one.
// Keep one as a function-local static: `static const Prepared kFind("SELECT ...");`.
//
// REQUIRES: `sql` is a single statement. Its plan must be good for every argument value:
// after a few executions PostgreSQL may switch to a generic plan that ignores the values.
class Prepared {
 public:
  explicit Prepared(std::string sql);
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& sql() const { return sql_; }

 private:
  std::string name_;
  std::string sql_;
};

// Thrown when a statement that must find a row finds none (LockWorkspace on a missing
// workspace). Like any database failure it is unexpected to the caller.
class NoRowError : public std::runtime_error {
 public:
  NoRowError() : std::runtime_error("no rows in result set") {}
};

// A query-one-row operation satisfied by both the pool and an open transaction, so a read runs
// inside the caller's transaction when it has one and on the pool otherwise.
class RowReader {
 public:
  virtual ~RowReader() = default;
  // Runs one statement and returns its whole result.
  virtual pqxx::result Exec(const ContextPtr& ctx, std::string_view sql, const SqlArgs& args) = 0;
  // Runs one prepared statement and returns its whole result.
  virtual pqxx::result Exec(const ContextPtr& ctx, const Prepared& stmt, const SqlArgs& args) = 0;
  // The first row, or nullopt when there is none.
  std::optional<pqxx::row> QueryRow(const ContextPtr& ctx, std::string_view sql,
                                    const SqlArgs& args = {});
  std::optional<pqxx::row> QueryRow(const ContextPtr& ctx, const Prepared& stmt,
                                    const SqlArgs& args = {});
};

// True when `e` says the database cannot be reached right now rather than that a statement was
// wrong: a broken or refused connection, a commit whose outcome was lost with its connection, or
// the SQLSTATEs of a server going away or not accepting sessions yet (57P01 admin_shutdown,
// 57P02 crash_shutdown, 57P03 cannot_connect_now, class 08 connection exceptions). False for
// everything else, including a cancelled statement.
[[nodiscard]] bool IsDatabaseUnavailable(const std::exception& e);

// `conninfo` (key=value or URI form) with connect_timeout set to `timeout` unless it names one
// already, in key=value form. libpq waits for ever by default; a server that accepts the TCP
// connection but never answers would hold every borrower. Throws std::invalid_argument when
// libpq cannot parse `conninfo` (the message never repeats it: it may hold a password).
std::string WithConnectTimeout(const std::string& conninfo, std::chrono::seconds timeout);

struct PoolOptions {
  std::string conninfo;  // libpq connection string
  size_t max_connections = 16;
  // How long opening one connection may take (libpq rounds values below 2 s up to 2 s).
  std::chrono::seconds connect_timeout{5};
};

class Pool;

// A connection borrowed from the pool; returned on destruction, or closed instead when it broke
// or was discarded.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<pqxx::connection> conn, uint64_t epoch)
      : pool_(pool), conn_(std::move(conn)), epoch_(epoch) {}
  ~Lease();
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  pqxx::connection& conn() { return *conn_; }
  // Closes the connection on return instead of keeping it: call after a failure that leaves its
  // state unknown. Failures for which IsDatabaseUnavailable holds do this by themselves when
  // they pass through Pool::Exec or Tx.
  void Discard() { discard_ = true; }

 private:
  Pool* pool_;
  std::unique_ptr<pqxx::connection> conn_;
  uint64_t epoch_;  // the pool's epoch when the connection was opened
  bool discard_ = false;
};

class Pool : public RowReader {
 public:
  explicit Pool(PoolOptions options);
  ~Pool() override;

  // Borrows a connection, waiting while all are busy; throws when the context ends first. An
  // idle connection that the server closed meanwhile is dropped, not handed out; opening a new
  // one that fails throws (IsDatabaseUnavailable holds) within the connect timeout.
  Lease Acquire(const ContextPtr& ctx);
  // Runs a single statement outside any transaction.
  pqxx::result Exec(const ContextPtr& ctx, std::string_view sql, const SqlArgs& args) override;
  pqxx::result Exec(const ContextPtr& ctx, const Prepared& stmt, const SqlArgs& args) override;

  [[nodiscard]] const std::string& conninfo() const { return options_.conninfo; }

  // Opens up to `count` connections ahead of their first use (never more than the pool holds)
  // and has each load the caches of our tables and indexes, so the first requests after a start
  // do not each pay for a new server process that plans and opens everything cold. Returns how
  // many were opened; one that fails is dropped, and the rest open on demand as before.
  size_t Warm(size_t count);

 private:
  friend class Lease;
  void release(std::unique_ptr<pqxx::connection> conn, uint64_t epoch, bool discard);
  std::unique_ptr<pqxx::connection> connect();
  struct Idle {
    std::unique_ptr<pqxx::connection> conn;
    uint64_t epoch;
  };

  PoolOptions options_;
  std::string connectString_;  // options_.conninfo with the connect timeout
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  size_t open_ = 0;
  // Moves on whenever a connection had to be discarded. A connection lost that way usually
  // means the server restarted or is going away, and every connection opened before it is
  // suspect: one that still looks alive may belong to an orphaned backend of the old server and
  // fail its next statement. Those are closed instead of being handed out again.
  uint64_t epoch_ = 0;
};

// One read-write transaction at the database's default isolation level. Rolled back on
// destruction unless Commit succeeded, so every way out of an operation discards its work.
//
// BEGIN is not a round trip of its own: it travels with the first statement. A first statement
// without arguments (ExecFirst) shares one message with it; any other is preceded by it.
class Tx : public RowReader {
 public:
  Tx(Pool& pool, const ContextPtr& ctx);
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  pqxx::result Exec(const ContextPtr& ctx, std::string_view sql, const SqlArgs& args) override;
  pqxx::result Exec(const ContextPtr& ctx, const Prepared& stmt, const SqlArgs& args) override;
  // Runs one statement that takes no arguments in the simple protocol, together with BEGIN when
  // nothing ran yet: one round trip for both. `sql` is statement text of ours; any value in it
  // must have been quoted with Quote.
  pqxx::result ExecFirst(const ContextPtr& ctx, const std::string& sql);
  // A string literal for `value`, escaped by libpq for this connection.
  std::string Quote(std::string_view value);
  // Throws when the commit fails, or when a statement of the transaction had failed (the
  // database would answer COMMIT with a rollback); the transaction is gone either way.
  void Commit();
  // Sends a notification on `channel` with `payload` once Commit has succeeded; a transaction
  // that does not commit sends none. The same pair queued twice goes out once.
  //
  // The notification is not part of the transaction: inside it, the commit would take
  // PostgreSQL's one notification lock, which every notifying commit of the cluster takes in
  // turn, and hold it while waiting for its log flush, so the commits of all workspaces and all
  // server processes would flush one after another. Sent after the commit, in a transaction of
  // its own that does not wait for the flush (it writes nothing a crash must keep), it holds that
  // lock for a moment. Listeners still hear only of committed work. A process that fails between
  // the two leaves the notification unsent: listeners must not depend on every one arriving.
  void NotifyAfterCommit(std::string_view channel, std::string_view payload);
  // Marks a point the transaction can go back to. RollbackToSavepoint undoes what ran since the
  // latest mark, a failed statement included, and the transaction goes on; it throws when the
  // connection is gone. Each mark that wrote costs the server a subtransaction: keep a
  // transaction's marks well under 64.
  void Savepoint(const ContextPtr& ctx);
  void RollbackToSavepoint(const ContextPtr& ctx);
  // The connection was lost: no statement can run on this transaction any more.
  [[nodiscard]] bool Broken() const { return broken_; }

 private:
  template <class Run>
  pqxx::result run(Run&& body);
  void begin(const ContextPtr& ctx);
  void sendNotifications();

  Lease lease_;
  std::unique_ptr<pqxx::nontransaction> conn_;
  bool begun_ = false;   // BEGIN went to the server
  bool broken_ = false;  // a statement found the connection gone
  bool failed_ = false;  // a statement threw: the server's transaction is aborted
  std::vector<std::pair<std::string, std::string>> notifications_;  // (channel, payload)
};

// Runs one bookkeeping statement (a budget counter, a result cache) in a transaction of its own
// whose commit does not wait for the write-ahead log to reach the disk. A crash may lose the last
// moments of such rows (a few calls uncounted, a cache entry to compute again); on a durable
// cluster that wait is most of what a small write costs.
pqxx::result BookkeepingWrite(const ContextPtr& ctx, Pool& db, const Prepared& stmt,
                              const SqlArgs& args);

// Runs `sql` on `t` (any pqxx transaction) with the arguments, cancelling the statement on the
// server if `ctx` is cancelled while it runs.
pqxx::result ExecWith(pqxx::transaction_base& t, pqxx::connection& conn, const ContextPtr& ctx,
                      std::string_view sql, const SqlArgs& args);
// The same for a prepared statement, preparing it on `conn` first if this connection has not.
pqxx::result ExecWith(pqxx::transaction_base& t, pqxx::connection& conn, const ContextPtr& ctx,
                      const Prepared& stmt, const SqlArgs& args);

// Runs statement text without arguments in the simple protocol, where one message may hold
// several statements (the answer is the last one's), cancellable like the others.
pqxx::result ExecSimple(pqxx::transaction_base& t, pqxx::connection& conn, const ContextPtr& ctx,
                        const std::string& sql);

// Reads a nullable text column.
std::optional<std::string> OptText(const pqxx::field& f);
// SQL text that renders the timestamptz expression `column` exactly as Time::Format writes the
// same instant in UTC ("2026-12-14T13:54:02.1234Z": trailing zeros of the fraction dropped).
std::string TimeText(std::string_view column);
// Reads a timestamptz column sent as text by PostgreSQL into a Time (UTC).
std::optional<Time> OptTime(const pqxx::field& f);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_DB_H_
