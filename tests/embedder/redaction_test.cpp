// Credentials in an endpoint address and an API key never reach a message,
// whatever way a request fails, and a service's own error text is bounded.
// Every provider that talks HTTP runs every failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "embedder/lmstudio.h"
#include "embedder/ollama.h"
#include "embedder/openai.h"
#include "testutil/embedding_standin.h"

namespace quorix::embedder {
namespace {

using testutil::EmbeddingStandin;
using Fault = EmbeddingStandin::Fault;
using ::testing::HasSubstr;
using ::testing::Not;

// Canaries: neither may appear in any message.
constexpr const char* kPassword = "pw-CANARY-7f3a";
constexpr const char* kKey = "sk-CANARY-KEY-9b1c";
const auto kShortLimit = std::chrono::milliseconds(300);

struct Provider {
  const char* name;
  // An embedder for the server at "http://user:<password>@127.0.0.1:<port>".
  std::function<std::unique_ptr<Embedder>(const std::string& endpoint)> make;
  std::function<core::Error(Embedder*)> ping;  // none for OpenAI
  bool sends_key;  // only a key the client holds is its secret
};

const Provider kProviders[] = {
    {"Ollama",
     [](const std::string& ep) -> std::unique_ptr<Embedder> {
       return NewOllamaEmbedder({WithOllamaEndpoint(ep), WithOllamaTimeout(kShortLimit)});
     },
     [](Embedder* e) { return static_cast<OllamaEmbedder*>(e)->Ping(core::Context::Background()); }, false},
    {"OpenAI",
     [](const std::string& ep) -> std::unique_ptr<Embedder> {
       return std::move(NewOpenAIEmbedder({WithOpenAIEndpoint(ep + "/v1"), WithOpenAIKey(kKey),
                                           WithOpenAITimeout(kShortLimit)}))
           .value();
     },
     nullptr, true},
    {"LM Studio",
     [](const std::string& ep) -> std::unique_ptr<Embedder> {
       return NewLMStudioEmbedder({WithLMStudioEndpoint(ep), WithLMStudioTimeout(kShortLimit)});
     },
     [](Embedder* e) { return static_cast<LMStudioEmbedder*>(e)->Ping(core::Context::Background()); }, false},
};

std::string Endpoint(int port) { return "http://user:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(port); }

TEST(Redaction, NoFailureShowsTheCredentials) {
  const std::string reflected = std::string("rejected user:") + kPassword + " with key " + kKey;
  const std::string long_body = reflected + " " + std::string(100000, 'z') + " " + reflected;
  struct Case {
    const char* what;
    bool refused;  // no server at all
    EmbeddingStandin::FaultSpec fault;
    const char* expect;  // a part of the message
  };
  const Case cases[] = {
      {"refused", true, {}, "@127.0.0.1:"},
      {"401 quoting the key", false,
       {Fault::kStatus, 401, R"({"error":{"message":")" + reflected + R"(","type":"auth"}})", "application/json"},
       "xxxxx"},
      {"500 with a huge body", false, {Fault::kStatus, 500, long_body}, " bytes)"},
      {"garbage", false, {Fault::kStatus, 200, kPassword + std::string(" ") + kKey, "application/json"},
       "failed to decode response"},
      {"hang", false, {Fault::kSlow}, "timed out"},
  };
  for (const Provider& p : kProviders) {
    for (const Case& c : cases) {
      const std::string where = std::string(p.name) + " / " + c.what;
      EmbeddingStandin s;
      s.SetFault(c.fault);
      auto e = p.make(Endpoint(c.refused ? testutil::UnusedLoopbackPort() : s.port()));
      auto vs = e->EmbedBatch(core::Context::Background(), {"a"});
      ASSERT_FALSE(vs.ok()) << where;
      const std::string& msg = vs.error().message();
      EXPECT_THAT(msg, Not(HasSubstr(kPassword))) << where << ": " << msg;
      if (p.sends_key) {
        EXPECT_THAT(msg, Not(HasSubstr(kKey))) << where << ": " << msg;
      }
      EXPECT_THAT(msg, HasSubstr(c.expect)) << where << ": " << msg;
      EXPECT_LT(msg.size(), 1500u) << where;
      if (c.refused) {
        EXPECT_THAT(msg, HasSubstr("\"http://user:xxxxx@127.0.0.1:")) << where;
      }
      s.Release();
    }
    if (p.ping) {
      auto e = p.make(Endpoint(testutil::UnusedLoopbackPort()));
      core::Error err = p.ping(e.get());
      EXPECT_THAT(err.message(), HasSubstr(std::string("failed to reach ") + p.name + " at http://user:xxxxx@127.0.0.1:"))
          << p.name;
      EXPECT_THAT(err.message(), Not(HasSubstr(kPassword))) << p.name;
    }
  }
}

TEST(Redaction, ShortServerTextIsShownWhole) {
  EXPECT_EQ(ServerText("Bad Gateway"), "Bad Gateway");
  std::string at_limit(kMaxServerTextBytes, 'a');
  EXPECT_EQ(ServerText(at_limit), at_limit);
  // A cut never splits a character: "é" is two bytes and would straddle it.
  std::string straddling = std::string(kMaxServerTextBytes - 1, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(ServerText(straddling),
            std::string(kMaxServerTextBytes - 1, 'a') + " ... (" + std::to_string(straddling.size()) + " bytes)");
}

}  // namespace
}  // namespace quorix::embedder
