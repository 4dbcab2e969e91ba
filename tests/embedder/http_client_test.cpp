#include "embedder/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "testutil/embedding_standin.h"
#include "testutil/testutil.h"

namespace quorix::embedder {
namespace {

using ::testing::StartsWith;

core::Context Bg() { return core::Context::Background(); }

// Sets http_proxy for one test and restores it afterwards.
class ProxyEnv {
 public:
  explicit ProxyEnv(const std::string& value) {
    if (const char* old = std::getenv("http_proxy")) old_ = old, had_ = true;
    setenv("http_proxy", value.c_str(), 1);
  }
  ~ProxyEnv() {
    if (had_) {
      setenv("http_proxy", old_.c_str(), 1);
    } else {
      unsetenv("http_proxy");
    }
  }

 private:
  std::string old_;
  bool had_ = false;
};

// A forward proxy that answers every request itself and records its target.
class RecordingProxy {
 public:
  RecordingProxy() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(req.get_header_value("Host") + " " + req.path);
      res.set_content("via proxy", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingProxy() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(HttpClient, RemoteHostsGoThroughTheEnvironmentsProxy) {
  RecordingProxy proxy;
  ProxyEnv env(proxy.url());
  HttpClient client;
  auto resp = client.Do(Bg(), {"GET", "http://embeddings.example:11434/api/tags", {}, {}});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_THAT(proxy.seen()[0], StartsWith("embeddings.example:11434 "));
}

TEST(HttpClient, LoopbackHostsBypassTheProxy) {
  ProxyEnv env("http://127.0.0.1:" + std::to_string(testutil::UnusedLoopbackPort()));
  testutil::EmbeddingStandin s;
  HttpClient client;
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    auto resp = client.Do(Bg(), {"GET", "http://" + host + ":" + std::to_string(s.port()) + "/api/tags", {}, {}});
    ASSERT_TRUE(resp.ok()) << host << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200) << host;
  }
}

TEST(HttpClient, ReplyStatusBodyAndReadFailures) {
  testutil::EmbeddingStandin s;
  HttpClient client;
  s.SetPingStatus(503);
  auto resp = client.Do(Bg(), {"GET", s.url() + "/v1/models", {}, {}});
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "unavailable");
  EXPECT_TRUE(resp->read_error.ok());

  s.SetFault({testutil::EmbeddingStandin::Fault::kDropMidBody});
  auto cut = client.Do(Bg(), {"POST", s.url() + "/api/embeddings", {"Content-Type: application/json"}, "{}"});
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_FALSE(cut->read_error.ok());
  EXPECT_EQ(cut->body, "{\"embedding\":[0.5,");
}

// A reply of 8 MiB of zeros sent gzip-compressed (8 KB on the wire).
class GzipBombServer {
 public:
  GzipBombServer() {
    testutil::TempDir dir;
    testutil::RunProcess({"/bin/sh", "-c", "head -c 8388608 /dev/zero | gzip -c > " + dir.Path("bomb.gz")});
    body_ = testutil::ReadFileOrDie(dir.Path("bomb.gz"));
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~GzipBombServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/embeddings"; }
  size_t wire_bytes() const { return body_.size(); }

 private:
  std::string body_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(HttpClient, DecodedBodyIsBounded) {
  GzipBombServer bomb;
  ASSERT_LT(bomb.wire_bytes(), size_t{64} << 10);
  HttpClient small(kDefaultRequestTimeout, size_t{1} << 20);
  auto cut = small.Do(Bg(), {"POST", bomb.url(), {}, "{}"});
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  EXPECT_EQ(cut->read_error.message(), "response body larger than 1048576 bytes");
  EXPECT_LE(cut->body.size(), size_t{1} << 20);

  // Below the limit the whole decoded body arrives: the bound is on what
  // is kept, after decompression.
  HttpClient large(kDefaultRequestTimeout, size_t{16} << 20);
  auto whole = large.Do(Bg(), {"POST", bomb.url(), {}, "{}"});
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_TRUE(whole->read_error.ok()) << whole->read_error.message();
  EXPECT_EQ(whole->body, std::string(size_t{8} << 20, '\0'));
}

TEST(HttpClient, CheckURL) {
  struct Case {
    const char* url;
    const char* want;  // "" for ok
  };
  const Case cases[] = {
      {"http://localhost:11434/api/tags", ""},
      {"https://api.openai.com/v1/embeddings", ""},
      {"HTTP://LOCALHOST/x", ""},
      {"ftp://host/x", "unsupported protocol scheme \"ftp\""},
      {"localhost:11434/api/tags", "parse \"localhost:11434/api/tags\": unsupported number of slashes following scheme"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckURL(c.url).message(), c.want) << c.url;
  EXPECT_THAT(CheckURL("/api/embeddings").message(), StartsWith("parse \"/api/embeddings\": "));
}

}  // namespace
}  // namespace quorix::embedder
