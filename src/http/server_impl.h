// The server's shared state: routes, limits, the I/O context, the pools and the connection
// registry. Connections hold a reference to it; it outlives them all (Stop closes them first).
#ifndef OSTREL_HTTP_SERVER_IMPL_H_
#define OSTREL_HTTP_SERVER_IMPL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <re2/re2.h>

#include "base/context.h"
#include "http/body_budget.h"
#include "http/server.h"
#include "http/unread_budget.h"
#include "http/worker_pool.h"

namespace ostrel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Connection;

struct CompiledRoute {
  Route route;
  std::unique_ptr<RE2> re;
};

// What routing found for a path and method.
struct RouteMatch {
  const CompiledRoute* route = nullptr;  // set when path and method match
  std::vector<std::string> matches;
  std::string allow;  // methods of routes whose pattern matched, when none had the method
};

struct Server::Impl {
  explicit Impl(const Limits& l);

  [[nodiscard]] RouteMatch Find(const std::string& method, const std::string& path) const;
  // An answer the server writes itself: the error body hook, or a short text.
  [[nodiscard]] Response ErrorResponse(int status) const;

  // Connection bookkeeping. Admit counts a new connection when both caps allow it.
  [[nodiscard]] bool Admit(const std::string& addr);
  void Release(const std::string& addr);
  [[nodiscard]] bool AdmitLinger();
  void ReleaseLinger();
  void Register(uint64_t id, const std::shared_ptr<Connection>& c);
  void Unregister(uint64_t id);

  // A connection let go of a buffer of `bytes`. Once enough has been let go, freed memory is
  // handed back to the system (on a worker, at most once per kTrimEvery): the allocator would
  // otherwise keep the pages of a burst of large requests or answers for good.
  void NoteFreed(size_t bytes);

  // Ordinary requests under way, for Drain: held from routing until the answer is written.
  void AcquireShort();
  void ReleaseShort();

  void Accept();
  // Closes the acceptor, on its strand, once the connections waiting to be taken are taken
  // (to be answered 503): no new connections. Returns when it is closed.
  void StopAccepting();
  void OnAccept(boost::system::error_code ec, tcp::socket socket);
  // Makes a connection of an accepted socket and starts it, or answers it 503 when it is past
  // the connection caps.
  void Serve(tcp::socket socket);

  Limits limits;
  std::vector<CompiledRoute> routes;
  std::function<void(int, Response&)> errorBody;
  std::vector<std::pair<std::string, std::string>> commonHeaders;

  ContextPtr root;
  std::atomic<bool> draining{false};
  std::atomic<bool> stopping{false};

  std::mutex connMu;
  size_t open = 0;
  size_t lingering = 0;
  std::unordered_map<std::string, size_t> perAddress;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> connections;
  uint64_t nextId = 1;

  UnreadBudget unread;
  BodyBudget bodies;
  std::atomic<size_t> freedSinceTrim{0};
  std::atomic<bool> trimPending{false};

  std::mutex shortMu;
  std::condition_variable shortCv;
  size_t shortInFlight = 0;

  std::mutex stopMu;
  bool listening = false;
  bool stopped = false;

  std::unique_ptr<WorkerPool> shortPool;
  std::unique_ptr<WorkerPool> longPool;
  std::unique_ptr<WorkerPool> bulkPool;

  // Declared last so it goes first: handlers still queued in it hold connections, whose
  // teardown must find the members above intact.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptBackoff;
  std::optional<asio::steady_timer> trimTimer;
  std::vector<std::thread> ioThreads;
};

}  // namespace ostrel::http

#endif  // OSTREL_HTTP_SERVER_IMPL_H_
