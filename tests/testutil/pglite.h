// A real PostgreSQL server with pgvector for the tests: PGlite (PostgreSQL
// compiled to WebAssembly, npm packages pinned in tests/pglite) served over
// the wire protocol on 127.0.0.1.
//
// Under ctest one server serves the whole run (the "pglite" fixture, see
// tests/CMakeLists.txt; its tests take turns); a test executable run by hand
// starts its own on first use. Tests keep apart by project id, not by
// database: PGlite ignores the database name, and all its connections share
// one server session.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace quorix::testutil {

// A PGlite server of this process, killed on destruction.
class PGliteServer {
 public:
  // Listens on `port` (0: any free port). nullptr, with the reason in *err,
  // when node or the package is missing or the server does not come up.
  static std::unique_ptr<PGliteServer> Start(int port, std::string* err);

  int port() const { return port_; }
  std::string DSN() const;
  // SIGKILL, as a crash would end it.
  void Kill();
  void Signal(int sig) { child_->Signal(sig); }

 private:
  PGliteServer(std::unique_ptr<Child> child, int port) : child_(std::move(child)), port_(port) {}
  std::unique_ptr<Child> child_;
  int port_;
};

// "postgresql://quorix@127.0.0.1:<port>/quorix".
std::string PGliteDSN(int port);

// Runs `sql` (one or more statements, no parameters) on the server at `dsn`
// and returns the rows of the last one, each value as text ("NULL" for
// NULL). An error fails the calling test and returns no rows.
std::vector<std::vector<std::string>> QuerySQL(const std::string& dsn, const std::string& sql);

// Base of the tests that need the server: SetUp skips the test when node is
// not installed and fails it when the server cannot be had.
class PGliteTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const std::string& dsn() const { return dsn_; }
  // A project root no other test of this run uses.
  std::string FreshProject(const std::string& name = "shop");

 private:
  std::string dsn_;
};

}  // namespace quorix::testutil
