/*
 * Runs one blocking libcurl GET and hands the body to the caller piece by piece instead of storing
 * it. httpGet keeps a Transfer on its stack and gives its address to both callbacks: writeCallback
 * passes data on and keeps the error that comes back, while progressCallback watches the context.
 * Afterwards httpGet turns those signals and curl's own code into one result. checkURL stands
 * apart and only parses.
 */
#include "updater/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/redact.h"
#include "core/strings.h"

namespace quorix::updater {

namespace {

// curl_global_init is not thread-safe in every libcurl build, so it runs once however many threads
// start a request.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Borrows what its pointers refer to, so it must not outlive the httpGet call that fills it.
struct Transfer {
  CURL* curl = nullptr;
  const BodyFn* on_body = nullptr;
  const core::Context* ctx = nullptr;
  core::Error body_error;
};

size_t writeCallback(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  t->body_error = (*t->on_body)(status, std::string_view(data, n));
  // Returning a different count makes curl stop with CURLE_WRITE_ERROR.
  return t->body_error.ok() ? n : 0;
}

int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

}  // namespace

core::Error checkURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return core::Error::New("out of memory");
  // With no flags set, no scheme is guessed, so "example.com/x" is an error here.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return core::Error::Format("parse %s: %s", core::Quote(core::RedactURL(url)).c_str(), curl_url_strerror(rc));
  return core::Error();
}

core::Result<long> httpGet(const core::Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                           std::chrono::milliseconds timeout, const BodyFn& on_body) {
  globalInit();
  if (ctx.Done()) return core::Wrap(core::Sprintf("Get %s", core::Quote(core::RedactURL(url)).c_str()), ctx.Err());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return core::Error::New("failed to initialise the HTTP client");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
  for (const std::string& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (next == nullptr) return core::Error::New("failed to create request: out of memory");
    // The new node hangs on the list already owned, so the old pointer is released, not freed.
    // When the append fails, the owner still holds the old list and frees it.
    list.release();
    list.reset(next);
  }

  // The context's deadline, when nearer, shortens the exchange's limit.
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - core::Context::Clock::now());
    // curl reads a timeout of 0 as no limit, so a passed deadline must not produce one: with 30000
    // ms asked and -5 ms left, min gives -5 and max raises it to 1.
    timeout = std::max(std::chrono::milliseconds(1), std::min(timeout, left));
  }

  Transfer t;
  t.curl = curl.get();
  t.on_body = &on_body;
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // A redirect must not be able to turn the download into a file:// read.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // curl calls the progress function only when this option is 0; without it a cancelled context
  // would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progressCallback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // Checked first, because curl reports a refusal by the callback only as a write error and the
  // caller's own reason would be lost.
  if (!t.body_error.ok()) return t.body_error;
  std::string prefix = core::Sprintf("Get %s", core::Quote(core::RedactURL(url)).c_str());
  if (rc == CURLE_ABORTED_BY_CALLBACK) return core::Wrap(prefix, ctx.Err());
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    core::ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? core::ErrorKind::kDeadline : core::ErrorKind::kOther;
    return core::Error::New(prefix + ": " + reason, kind);
  }
  // A completed exchange is a success whatever its HTTP status, 404 included; judging the status
  // is left to the caller.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace quorix::updater
