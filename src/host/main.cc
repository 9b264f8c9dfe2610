// ostrel-server: the hosting server program. Stops cleanly on SIGINT or SIGTERM.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "base/stop_signals.h"
#include "host/server.h"
#include "host/settings.h"

int main(int argc, char** argv) {
  using namespace ostrel::host;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto settings = ParseSettings(args, [](const char* name) { return std::getenv(name); });
  if (!settings) {
    std::fprintf(stderr, "ostrel-server: %s\n%s", settings.error().c_str(), SettingsUsage());
    return 2;
  }
  if (settings->Help) {
    std::fputs(SettingsUsage(), stdout);
    return 0;
  }

  // Buffers of a megabyte and more (request bodies, large answers, files) get pages of their
  // own that go back to the system when freed. Left to itself the allocator raises this bound
  // to the largest buffer freed so far and serves later ones from its heap, which keeps their
  // pages after a burst for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // Signals are taken by one watcher thread only; every other thread inherits the mask.
  ostrel::StopSignalWatcher watcher;
  signal(SIGPIPE, SIG_IGN);

  auto host = HostServer::Start(*settings);
  if (!host) {
    std::fprintf(stderr, "ostrel-server: %s\n", host.error().c_str());
    return 1;
  }
  HostServer* server = host->get();
  std::printf("ostrel-server listening on %s\n", server->baseURL().c_str());
  std::printf("Connect an agent: ostrel connect --server %s --name \"My agent\"\n",
              server->baseURL().c_str());
  std::printf("MCP clients: %s/mcp with the agent's bearer credential\n",
              server->baseURL().c_str());
  std::fflush(stdout);

  watcher.Watch([server] { server->Stop(); });
  server->Serve();
  server->Stop();
  // Serve also returns when the server cannot go on; the watcher ends before the server goes.
  watcher.Finish();
  const auto failure = server->failure();
  host->reset();
  if (failure) {
    std::fprintf(stderr,
                 "ostrel-server: the embedded PostgreSQL stopped and could not be restarted: %s\n",
                 failure->c_str());
    return 1;
  }
  return 0;
}
