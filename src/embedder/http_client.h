// A small HTTP client over libcurl, shared by the embedding providers.
//
// One HttpClient per embedder. It keeps a pool of curl handles so that
// sequential requests reuse their open connection (keep-alive), and
// concurrent requests each get a handle of their own. Proxy settings come
// from the environment (http_proxy, https_proxy, no_proxy) as curl reads
// them by default; loopback hosts always bypass a proxy, as local services
// (Ollama, LM Studio) are never behind one.
//
// Every request has a total time limit (60 seconds unless set otherwise) and
// is bound to a core::Context: cancelling the context or passing its
// deadline aborts the transfer within a few milliseconds.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quorix::embedder {

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{60000};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent only for POST
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the status line and headers arrived but reading the body then
  // failed (connection dropped, time limit, cancellation); body holds what
  // arrived before the failure.
  core::Error read_error;
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout = kDefaultRequestTimeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the reply. A failure before any reply
  // arrived (bad URL, refused connection, time limit, cancellation) is an
  // error of the form `Post "<url>": <cause>`, with kind kCanceled or
  // kDeadline when the context ended it. A reply with any status is a
  // success; see HttpResponse::read_error for failures while reading it.
  core::Result<HttpResponse> Do(const core::Context& ctx, const HttpRequest& req);

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> Acquire();
  void Release(std::unique_ptr<Handle> h);

  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_; most recently used last
};

// Whether a request to `url` can be built: an absolute http or https URL.
// Errors read `parse "<url>": <reason>` or `unsupported protocol scheme "x"`.
core::Error CheckURL(const std::string& url);

// The parts of a JSON library error worth showing ("parse error at line 1,
// column 2: ..."), without the library's bracketed exception id.
std::string CleanJsonError(const char* what);

}  // namespace quorix::embedder
