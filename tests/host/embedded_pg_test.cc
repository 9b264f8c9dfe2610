#include "host/embedded_pg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <pqxx/pqxx>

#include "core/migrate.h"

namespace ostrel::host {
namespace {

TEST(EmbeddedPostgres, CreatesOnFirstStartAndKeepsDataAcrossRestarts) {
  char tmpl[] = "/tmp/ostrel-embedded-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ::chmod(tmpl, 0755);  // a root run hands the cluster to the postgres user, who must reach it
  std::string data = std::string(tmpl) + "/data";
  {
    auto pg = EmbeddedPostgres::Start(data);
    ASSERT_TRUE(pg) << pg.error();
    EXPECT_GT(core::ApplyMigrations((*pg)->conninfo()), 0);
    pqxx::connection c((*pg)->conninfo());
    pqxx::work t(c);
    t.exec("INSERT INTO workspaces (id, name) VALUES ('ws_kept', 'kept')");
    t.commit();
  }
  {
    auto pg = EmbeddedPostgres::Start(data);
    ASSERT_TRUE(pg) << pg.error();
    EXPECT_EQ(core::ApplyMigrations((*pg)->conninfo()), 0);
    pqxx::connection c((*pg)->conninfo());
    pqxx::nontransaction t(c);
    EXPECT_EQ(t.exec("SELECT name FROM workspaces WHERE id = 'ws_kept'")[0][0].as<std::string>(),
              "kept");
    (*pg)->Stop();
    (*pg)->Stop();
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace ostrel::host
