// An in-process stand-in for the embedding services quorix talks to, on
// 127.0.0.1 with a free port. One server speaks all three wire protocols:
//
//   Ollama     POST /api/embeddings  {model, prompt} -> {embedding}
//              GET  /api/tags        -> {models: [...]}
//   OpenAI /   POST /v1/embeddings   {model, input, dimensions?}
//   LM Studio       -> {object, data: [{object, index, embedding}], model, usage}
//                   errors as {error: {message, type, ...}}
//              GET  /v1/models       -> {object, data: [{id, ...}]}
//
// (an OpenAI embedder's endpoint is url() + "/v1"; LM Studio's and Ollama's
// is url()). The vector for a text is VectorFor(text, n), so tests can
// check which vector came back where. Faults can be switched on to test
// error handling; every request is recorded. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::testutil {

struct StandinRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;  // the Authorization header, "" when absent
  std::string content_type;
  int remote_port = -1;  // tells connections apart
};

class EmbeddingStandin {
 public:
  enum class Fault {
    kNone,
    kStatus,            // answer `status` with `body` and `content_type`
    kEmptyEmbedding,    // a 200 reply with [] as the (first) embedding
    kMissingEmbedding,  // a 200 reply without the embedding member (Ollama) / data member
    kGarbage,           // a 200 reply whose body is not JSON
    kReversed,          // data entries in reverse order, indexes still right
    kTooFew,            // one data entry fewer than inputs
    kRepeatedIndex,     // every data entry with index 0
    kIndexOutOfRange,   // the last data entry with index == number of inputs
    kSlow,              // hold the reply until Release() or destruction
    kDropMidBody,       // send the headers and part of the body, then hang up
  };

  struct FaultSpec {
    FaultSpec(Fault f = Fault::kNone, int status_code = 500, std::string reply_body = "",
              std::string reply_type = "text/plain; charset=utf-8", int from = 0)
        : fault(f), status(status_code), body(std::move(reply_body)), content_type(std::move(reply_type)),
          from_request(from) {}
    Fault fault;
    int status;  // kStatus only
    std::string body;
    std::string content_type;
    // The fault hits embedding requests from this 0-based number on; the
    // earlier ones are answered normally.
    int from_request;
  };

  EmbeddingStandin();
  ~EmbeddingStandin();
  EmbeddingStandin(const EmbeddingStandin&) = delete;
  EmbeddingStandin& operator=(const EmbeddingStandin&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const;

  // Vector length when the request does not ask for one (default 8).
  void SetDimensions(int dims);
  void SetFault(FaultSpec spec);
  // Status of GET /api/tags and /v1/models (default 200).
  void SetPingStatus(int status);
  // When set, /v1/embeddings requires "Authorization: Bearer <key>" and
  // answers 401 with an OpenAI error object otherwise.
  void SetApiKey(std::string key);
  // When set, Ollama answers 404 {"error": "model ... not found"} for other
  // models, as the real server does for a model that was not pulled.
  void SetKnownModel(std::string model);
  // Lets held (kSlow) replies go.
  void Release();

  std::vector<StandinRequest> Requests() const;
  // Embedding requests so far (Ollama and OpenAI style together).
  int EmbedRequestCount() const;
  // Distinct client connections seen so far.
  int ConnectionCount() const;
  // Blocks until at least n requests arrived or the timeout passed.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // The vector the stand-in returns for `text`: n floats, exactly
  // representable in JSON, different for different texts.
  static std::vector<float> VectorFor(std::string_view text, int n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int UnusedLoopbackPort();

// A TCP server on 127.0.0.1 that accepts connections, reads the request and
// closes the connection without answering.
class HangupServer {
 public:
  HangupServer();
  ~HangupServer();
  HangupServer(const HangupServer&) = delete;
  HangupServer& operator=(const HangupServer&) = delete;
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace quorix::testutil
