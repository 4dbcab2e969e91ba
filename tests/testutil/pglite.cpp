/*
 * Gives tests a PostgreSQL server and a simple way to query it. The first test to set up in a
 * process either picks up the server announced in a directory named by the environment or starts a
 * child process, and the outcome, good or bad, is kept for the tests that follow. A mutex guards
 * that shared outcome; each test then copies the connection string.
 */
#include "testutil/pglite.h"

#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

namespace quorix::testutil {

namespace {

const char kServerScript[] = QUORIX_PGLITE_TOOL_DIR "/node_modules/@electric-sql/pglite-socket/dist/scripts/server.js";

// tried is set before the attempt, so a failed start is not repeated: later tests fail at once
// with the saved err.
struct Shared {
  std::mutex mu;
  bool tried = false;                 // guarded by mu
  std::string dsn, err;               // guarded by mu
  std::unique_ptr<PGliteServer> own;  // guarded by mu; when run outside ctest
};

// Destroyed at exit, which kills a server this process started.
Shared& shared() {
  static Shared s;
  return s;
}

// A file that cannot be read gives an empty string, which SetUp() takes to mean that no port was
// written.
std::string ReadTrimmed(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string PGliteDSN(int port) { return "postgresql://quorix@127.0.0.1:" + std::to_string(port) + "/quorix"; }

std::unique_ptr<PGliteServer> PGliteServer::Start(int port, std::string* err) {
  std::string node = FindOnPath("node");
  if (node.empty()) {
    *err = "node is not installed";
    return nullptr;
  }
  if (!std::filesystem::exists(kServerScript)) {
    *err = "PGlite is not installed; run tests/setup-tools.sh";
    return nullptr;
  }
  auto child = std::make_unique<Child>(std::vector<std::string>{
      node, kServerScript, "--db=memory://", "--host=127.0.0.1", "--port=" + std::to_string(port),
      "--max-connections=10", "-e", "@electric-sql/pglite-pgvector:vector"});
  // With port 0 the real port is known only from the server's own output, so it is captured here:
  // {"port":54321 yields 54321.
  const std::regex listening(R"(PGLiteSocketServer listening on \{"port":(\d+))");
  for (int i = 0; i < 2400; ++i) {  // two minutes: a loaded machine starts it slowly
    std::smatch m;
    std::string out = child->Out();
    if (std::regex_search(out, m, listening)) {
      // The constructor is private, so std::make_unique cannot be used.
      return std::unique_ptr<PGliteServer>(new PGliteServer(std::move(child), std::stoi(m[1].str())));
    }
    // Checked after the output, so a child that has exited ends the wait early and its output goes
    // into the error.
    if (!child->Running()) break;
    usleep(50 * 1000);
  }
  *err = "PGlite did not start: " + child->Out() + child->Err();
  return nullptr;
}

std::string PGliteServer::DSN() const { return PGliteDSN(port_); }

void PGliteServer::Kill() {
  child_->Signal(SIGKILL);
  child_->Wait();
}

std::vector<std::vector<std::string>> QuerySQL(const std::string& dsn, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  PGconn* conn = PQconnectdb(dsn.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << "connect: " << PQerrorMessage(conn);
    // libpq requires PQfinish() even when the connection failed.
    PQfinish(conn);
    return rows;
  }
  PGresult* res = PQexec(conn, sql.c_str());
  ExecStatusType st = PQresultStatus(res);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res);
  } else {
    for (int r = 0; r < PQntuples(res); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < PQnfields(res); ++c) {
        // PQgetvalue() returns an empty string for NULL, so the null test is what tells the two
        // apart.
        row.push_back(PQgetisnull(res, r, c) ? "NULL" : PQgetvalue(res, r, c));
      }
      rows.push_back(std::move(row));
    }
  }
  PQclear(res);
  PQfinish(conn);
  return rows;
}

void PGliteTest::SetUp() {
  if (FindOnPath("node").empty()) GTEST_SKIP() << "node is not installed: the PostgreSQL tests need Node.js";
  Shared& s = shared();
  std::lock_guard<std::mutex> l(s.mu);
  if (!s.tried) {
    s.tried = true;
    // With the variable set, a missing port is an error; no private server is started instead.
    if (const char* dir = std::getenv("QUORIX_PGLITE_DIR")) {
      std::string port = ReadTrimmed(std::string(dir) + "/port");
      if (port.empty()) {
        s.err = "the PGlite server of this test run did not start: " + ReadTrimmed(std::string(dir) + "/log");
      } else {
        s.dsn = PGliteDSN(std::stoi(port));
      }
    } else {
      s.own = PGliteServer::Start(0, &s.err);
      if (s.own) s.dsn = s.own->DSN();
    }
  }
  ASSERT_FALSE(s.dsn.empty()) << s.err;
  dsn_ = s.dsn;
}

std::string PGliteTest::FreshProject(const std::string& name) {
  // The pid separates test processes sharing a server and the counter separates calls within one,
  // giving for example /srv/quorix-test/StoreTest.Adds-4321-1/shop. It must be called while a test
  // is running, since the name comes from the current test.
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "/srv/quorix-test/" + std::string(info->test_suite_name()) + "." + info->name() + "-" +
         std::to_string(getpid()) + "-" + std::to_string(++counter) + "/" + name;
}

}  // namespace quorix::testutil
