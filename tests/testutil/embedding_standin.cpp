/*
 * Answers embedding requests over HTTP on the loopback interface from a background thread, with
 * replies a test can predict and spoil on purpose. Each route handler first records the request,
 * then builds its reply from settings the test thread changes through the Set methods; one mutex
 * guards those settings, the turn counter and the request log. Embedding handlers take a numbered
 * turn that decides whether the configured fault applies. One condition variable serves both tests
 * waiting for requests and replies being held. Two raw-socket helpers supply a port nobody listens
 * on and a server that hangs up.
 */
#include "testutil/embedding_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace quorix::testutil {

using nlohmann::json;
using Fault = EmbeddingStandin::Fault;

struct EmbeddingStandin::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Mutable so that the const query methods can lock and wait.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int dims = 8;                        // guarded by mu
  FaultSpec fault;                     // guarded by mu
  int ping_status = 200;               // guarded by mu
  std::string api_key;                 // guarded by mu
  std::string known_model;             // guarded by mu
  bool released = false;               // guarded by mu
  int embed_requests = 0;              // guarded by mu
  std::vector<StandinRequest> requests;  // guarded by mu

  // Runs before the reply is built, so a request is visible in Requests() even while its reply is
  // held or turns out to be an error.
  void Record(const httplib::Request& req) {
    StandinRequest r{req.method, req.path, req.body, req.get_header_value("Authorization"),
                     req.get_header_value("Content-Type"), req.remote_port};
    {
      std::lock_guard<std::mutex> l(mu);
      requests.push_back(std::move(r));
    }
    // Wakes all waiters because Hold() sleeps on the same variable: a single wake-up could go to a
    // held reply, which would only go back to sleep.
    cv.notify_all();
  }

  // Returns the fault for this embedding request (kNone when not active).
  FaultSpec TakeEmbedTurn() {
    // Turns count from construction and are not reset by SetFault. With from_request = 2, turns 0
    // and 1 are answered normally and turn 2 is the first to fail. The fault is returned as a
    // copy, so a later SetFault does not change a reply already under way.
    std::lock_guard<std::mutex> l(mu);
    int n = embed_requests++;
    if (fault.fault != Fault::kNone && n >= fault.from_request) return fault;
    return FaultSpec{};
  }

  void Hold() {
    std::unique_lock<std::mutex> l(mu);
    // The wait gives up mu, so other requests are still served meanwhile. After 30 seconds the
    // reply goes out even without a Release(). Nothing sets released back to false, so after one
    // Release() later slow replies are not held.
    cv.wait_for(l, std::chrono::seconds(30), [&] { return released; });
  }

  // Common faults: true when the reply was written.
  bool ApplyGenericFault(const FaultSpec& f, httplib::Response& res) {
    // False means the caller must still build a reply. That covers kNone, the faults that only
    // reshape the embedding data, and kSlow, which delays an otherwise normal answer.
    switch (f.fault) {
      case Fault::kStatus:
        res.status = f.status;
        res.set_content(f.body, f.content_type.c_str());
        return true;
      case Fault::kGarbage:
        res.status = 200;
        res.set_content("<html>this is not json", "application/json");
        return true;
      case Fault::kSlow:
        Hold();
        return false;
      case Fault::kDropMidBody: {
        res.status = 200;
        // Announces 1000 bytes but delivers only the 18 written at offset 0, so the client is left
        // with a body shorter than its declared length.
        res.set_content_provider(
            1000, "application/json",
            [](size_t offset, size_t, httplib::DataSink& sink) {
              if (offset == 0) {
                sink.write("{\"embedding\":[0.5,", 18);
                return true;
              }
              return false;  // hang up with the body incomplete
            });
        return true;
      }
      default:
        return false;
    }
  }

  void Ollama(const httplib::Request& req, httplib::Response& res) {
    // The turn is taken before the body is parsed, so malformed requests and unknown models also
    // count as embedding requests.
    FaultSpec f = TakeEmbedTurn();
    if (ApplyGenericFault(f, res)) return;
    // With exceptions switched off, a parse error yields a discarded value, which the next check
    // turns into a 400.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      res.status = 400;
      res.set_content(R"({"error":"invalid request body"})", "application/json");
      return;
    }
    std::string model = body.value("model", "");
    std::string prompt = body.value("prompt", "");
    int n;
    {
      std::lock_guard<std::mutex> l(mu);
      // dims is copied under the lock so that the vector can be computed after it is released.
      n = dims;
      if (!known_model.empty() && model != known_model) {
        res.status = 404;
        res.set_content(json{{"error", "model \"" + model + "\" not found, try pulling it first"}}.dump(),
                        "application/json");
        return;
      }
    }
    json out = json::object();
    // For kMissingEmbedding neither branch runs and the reply is an empty JSON object.
    if (f.fault == Fault::kEmptyEmbedding) {
      out["embedding"] = json::array();
    } else if (f.fault != Fault::kMissingEmbedding) {
      out["embedding"] = VectorFor(prompt, n);
    }
    res.set_content(out.dump(), "application/json; charset=utf-8");
  }

  void OpenAI(const httplib::Request& req, httplib::Response& res) {
    std::string key;
    {
      std::lock_guard<std::mutex> l(mu);
      key = api_key;
    }
    // A rejected key returns before TakeEmbedTurn(), so it neither raises EmbedRequestCount() nor
    // uses up a turn before a fault begins.
    if (!key.empty() && req.get_header_value("Authorization") != "Bearer " + key) {
      // The real service echoes a masked form of the key it was given.
      std::string given = req.get_header_value("Authorization");
      if (given.rfind("Bearer ", 0) == 0) given = given.substr(7);
      // Keeps the first three and last four characters, so abcdefghijkl becomes abc*****ijkl. Keys
      // of eight characters or fewer are hidden whole, which keeps the two visible ends from
      // overlapping.
      std::string masked = given.size() > 8 ? given.substr(0, 3) + "*****" + given.substr(given.size() - 4) : "***";
      res.status = 401;
      json err = {{"error",
                   {{"message", "Incorrect API key provided: " + masked + ". You can find your API key at "
                                "https://platform.openai.com/account/api-keys."},
                    {"type", "invalid_request_error"},
                    {"param", nullptr},
                    {"code", "invalid_api_key"}}}};
      res.set_content(err.dump(), "application/json; charset=utf-8");
      return;
    }
    FaultSpec f = TakeEmbedTurn();
    if (ApplyGenericFault(f, res)) return;
    json body = json::parse(req.body, nullptr, false);
    std::vector<std::string> inputs;
    if (body.is_object() && body.contains("input")) {
      const json& in = body["input"];
      if (in.is_string()) inputs.push_back(in.get<std::string>());
      if (in.is_array()) {
        // Elements that are not strings are embedded as their JSON text, so the number 42 gets the
        // vector of "42".
        for (const auto& x : in) inputs.push_back(x.is_string() ? x.get<std::string>() : x.dump());
      }
    }
    if (inputs.empty()) {
      res.status = 400;
      json err = {{"error", {{"message", "'input' is a required property"}, {"type", "invalid_request_error"}}}};
      res.set_content(err.dump(), "application/json");
      return;
    }
    int n;
    {
      std::lock_guard<std::mutex> l(mu);
      n = dims;
    }
    // A size in the request wins over SetDimensions(), for this reply only.
    if (body.contains("dimensions") && body["dimensions"].is_number_integer()) n = body["dimensions"].get<int>();
    json data = json::array();
    for (size_t i = 0; i < inputs.size(); ++i) {
      json e = {{"object", "embedding"}, {"index", i}, {"embedding", VectorFor(inputs[i], n)}};
      // Only the last entry is emptied: of three inputs, the first two still get proper vectors.
      if (f.fault == Fault::kEmptyEmbedding && i == inputs.size() - 1) e["embedding"] = json::array();
      if (f.fault == Fault::kRepeatedIndex) e["index"] = 0;
      // Valid indexes end at size - 1, so three inputs come back numbered 0, 1 and 3.
      if (f.fault == Fault::kIndexOutOfRange && i == inputs.size() - 1) e["index"] = inputs.size();
      data.push_back(std::move(e));
    }
    if (f.fault == Fault::kReversed) std::reverse(data.begin(), data.end());
    // inputs is not empty here, so there is an entry to remove; a single input leaves an empty
    // data array.
    if (f.fault == Fault::kTooFew) data.erase(data.end() - 1);
    json out = {{"object", "list"},
                {"data", data},
                {"model", body.value("model", "")},
                {"usage", {{"prompt_tokens", inputs.size()}, {"total_tokens", inputs.size()}}}};
    if (f.fault == Fault::kMissingEmbedding) out.erase("data");
    res.set_content(out.dump(), "application/json");
  }

  // Serves both model lists. These requests are recorded but take no embedding turn, so they do
  // not shift the point at which a fault starts.
  void Ping(const char* which, httplib::Response& res) {
    int status;
    std::string model;
    {
      std::lock_guard<std::mutex> l(mu);
      status = ping_status;
      model = known_model.empty() ? "nomic-embed-text" : known_model;
    }
    res.status = status;
    if (status != 200) {
      res.set_content("unavailable", "text/plain");
      return;
    }
    json out;
    if (std::string(which) == "ollama") {
      out = {{"models", {{{"name", model + ":latest"}, {"model", model + ":latest"}, {"size", 274302450}}}}};
    } else {
      out = {{"object", "list"}, {"data", {{{"id", model}, {"object", "model"}, {"owned_by", "organization_owner"}}}}};
    }
    res.set_content(out.dump(), "application/json");
  }
};

// The handlers capture a raw Impl pointer. It stays valid because Impl lives on the heap and the
// destructor joins the server thread before freeing it.
EmbeddingStandin::EmbeddingStandin() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  // A low limit would make the server close busy connections, and ConnectionCount() would then
  // report reconnects the client did not choose.
  im->server.set_keep_alive_max_count(1000);
  im->server.set_tcp_nodelay(true);  // as real servers do; otherwise replies wait on delayed ACKs
  im->server.Post("/api/embeddings", [im](const httplib::Request& q, httplib::Response& r) {
    im->Record(q);
    im->Ollama(q, r);
  });
  im->server.Post("/v1/embeddings", [im](const httplib::Request& q, httplib::Response& r) {
    im->Record(q);
    im->OpenAI(q, r);
  });
  im->server.Get("/api/tags", [im](const httplib::Request& q, httplib::Response& r) {
    im->Record(q);
    im->Ping("ollama", r);
  });
  im->server.Get("/v1/models", [im](const httplib::Request& q, httplib::Response& r) {
    im->Record(q);
    im->Ping("openai", r);
  });
  // Anything else is recorded too (a wrong path is worth seeing) and gets 404.
  auto other = [im](const httplib::Request& q, httplib::Response& r) {
    im->Record(q);
    r.status = 404;
    r.set_content("404 page not found", "text/plain; charset=utf-8");
  };
  // httplib tries handlers in the order they were registered, so these catch-all patterns must
  // come after the real routes.
  im->server.Get(".*", other);
  im->server.Post(".*", other);
  // Binding here, before the thread starts, makes the port known to url() and reports a failure in
  // the constructor.
  im->port = im->server.bind_to_any_port("127.0.0.1");
  if (im->port <= 0) throw std::runtime_error("stand-in: cannot bind 127.0.0.1");
  im->thread = std::thread([im] { im->server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs; wait for it so the
  // destructor can always end the server.
  while (!im->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

EmbeddingStandin::~EmbeddingStandin() {
  // Held replies must be let go first, or ending the server would wait for Hold() to time out.
  Release();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string EmbeddingStandin::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int EmbeddingStandin::port() const { return impl_->port; }

void EmbeddingStandin::SetDimensions(int dims) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->dims = dims;
}
void EmbeddingStandin::SetFault(FaultSpec spec) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->fault = std::move(spec);
}
void EmbeddingStandin::SetPingStatus(int status) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->ping_status = status;
}
void EmbeddingStandin::SetApiKey(std::string key) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->api_key = std::move(key);
}
void EmbeddingStandin::SetKnownModel(std::string model) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->known_model = std::move(model);
}
void EmbeddingStandin::Release() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

std::vector<StandinRequest> EmbeddingStandin::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->requests;
}
int EmbeddingStandin::EmbedRequestCount() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->embed_requests;
}
int EmbeddingStandin::ConnectionCount() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::set<int> ports;
  // Requests from client ports 50001, 50001 and 50002 give 2. A connection that sent no request is
  // not seen.
  for (const auto& r : impl_->requests) ports.insert(r.remote_port);
  return static_cast<int>(ports.size());
}
bool EmbeddingStandin::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(impl_->mu);
  // The condition is tested before sleeping, so requests that arrived earlier count. Pings and
  // unknown paths count as well.
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->requests.size() >= n; });
}

std::vector<float> EmbeddingStandin::VectorFor(std::string_view text, int n) {
  // A 64-bit FNV-1a hash of the bytes; unsigned overflow wraps by definition, so the result is the
  // same on each run.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  // A zero or negative n gives an empty vector.
  std::vector<float> v(n > 0 ? n : 0);
  for (int i = 0; i < n; ++i) {
    // Multiples of 1/1024 below 8: exact in float and in JSON.
    uint64_t x = (h >> ((i * 7) % 53)) ^ static_cast<uint64_t>(i);
    // The remainder is at most 8191, so the largest value is 8191 / 1024 = 7.9990234375.
    v[i] = static_cast<float>(x % 8192) / 1024.0f;
  }
  // The first component is the byte length of the text: "abc" starts with 3.0.
  if (n > 0) v[0] = static_cast<float>(text.size());
  return v;
}

int UnusedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname() then tells which port it was.
  a.sin_port = 0;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct HangupServer::Thread {
  std::thread t;
};

HangupServer::HangupServer() : thread_(std::make_unique<Thread>()) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
    throw std::runtime_error("hang-up server: cannot listen");
  }
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The thread gets its own copy of the descriptor and so does not touch the object.
  int fd = fd_;
  thread_->t = std::thread([fd] {
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;  // listener shut down
      char buf[4096];
      // Wait for the request so the client sees the hang-up as "no reply",
      // not as a failure to send.
      ssize_t got = recv(c, buf, sizeof buf, 0);
      (void)got;
      close(c);
    }
  });
}

HangupServer::~HangupServer() {
  // On Linux this makes the blocked accept() fail, which ends the loop. The descriptor is closed
  // only after the join, so its number cannot be reused while the thread still accepts on it.
  shutdown(fd_, SHUT_RDWR);
  if (thread_->t.joinable()) thread_->t.join();
  close(fd_);
}

std::string HangupServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace quorix::testutil
