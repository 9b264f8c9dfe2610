/*
 * Starts real servers on the loopback address, over a test database and a temporary data
 * directory, to check how they shut down and how the blob key file is treated. Start gives back
 * either a host or an error text. Serve holds its thread until Stop ends it, so it runs beside the
 * test's own requests. The key test starts twice over one data directory and alters the key file
 * in between.
 */
#include "host/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <httplib.h>

#include "support/test_db.h"

namespace ostrel::host {
namespace {

TEST(HostServer, StopEndsServingRunsHooksAndCancelsItsContext) {
  Settings s;
  // Port 0 lets the system pick a free port, so the real one is read back through port() and
  // baseURL().
  s.ListenPort = 0;
  s.DatabaseURL = testing::TestConninfo();
  char dir[] = "/tmp/ostrel-host-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  s.DataDir = dir;
  // Declared before the host, so it is destroyed after it and the directory outlives the server.
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{dir};
  auto host = HostServer::Start(s);
  ASSERT_TRUE(host) << host.error();
  HostServer& h = **host;
  EXPECT_EQ(h.baseURL(), "http://127.0.0.1:" + std::to_string(h.port()));

  std::thread serve([&] { h.Serve(); });
  httplib::Client client(h.baseURL());
  auto r = client.Get("/api/v1/me");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);

  // The host's context ends the event streams and long polls, whose clients come straight back:
  // by then the listener is closed, so they are refused rather than reset in its closing.
  std::atomic<int> refusedAtCancel{-1};
  const uint64_t onCancel = h.context()->OnCancel([&] {
    httplib::Client probe(h.baseURL());
    probe.set_connection_timeout(1);
    // A value still at -1 means the callback never ran, 0 that the probe got a reply, 1 that it
    // got none.
    refusedAtCancel = probe.Get("/api/v1/me") ? 0 : 1;
  });
  bool contextEndedFirst = false;
  int hookRuns = 0;
  h.OnStop([&] {
    contextEndedFirst = h.context()->Done();
    ++hookRuns;
  });
  std::thread stopper([&] { h.Stop(); });
  stopper.join();
  serve.join();
  // The hook count must stay at 1 after this second stop.
  h.Stop();
  h.context()->RemoveCallback(onCancel);
  EXPECT_EQ(hookRuns, 1);
  EXPECT_TRUE(contextEndedFirst);
  EXPECT_EQ(refusedAtCancel.load(), 1) << "the listener was still open";
  EXPECT_FALSE(httplib::Client(h.baseURL()).Get("/api/v1/me"));
}

TEST(HostServer, BlobKeyIsMadeOnceAndAWrongSizeStopsTheStart) {
  char dir[] = "/tmp/ostrel-host-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{dir};
  Settings s;
  s.ListenPort = 0;
  s.DatabaseURL = testing::TestConninfo();
  // This subdirectory does not exist yet, so the start has to create it.
  s.DataDir = std::string(dir) + "/data";
  {
    auto host = HostServer::Start(s);
    ASSERT_TRUE(host) << host.error();
    (*host)->Stop();
  }
  const std::string key = s.DataDir + "/blob.key";
  ASSERT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(std::filesystem::is_directory(s.DataDir + "/blobs"));
  // One byte short of 32: the next start must fail and not replace the key.
  std::filesystem::resize_file(key, 31);
  auto refused = HostServer::Start(s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("must hold exactly 32 bytes"), std::string::npos)
      << refused.error();
}

}  // namespace
}  // namespace ostrel::host
