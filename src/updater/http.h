// A minimal HTTP GET over libcurl for the updater: HTTP and HTTPS only (also
// after redirects, which are followed), one overall time limit per exchange,
// and the caller's context able to abort it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quorix::updater {

// Receives each piece of the final response's body with that response's
// status. A non-ok Error aborts the transfer and becomes httpGet's result.
using BodyFn = std::function<core::Error(long status, std::string_view data)>;

// Whether `url` can be sent at all: a malformed address fails here, as
// `parse "<url>": <reason>`, before any request is built.
core::Error checkURL(const std::string& url);

// Performs the request and returns the final status. Transport failures read
// `Get "<url>": <reason>`.
core::Result<long> httpGet(const core::Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                           std::chrono::milliseconds timeout, const BodyFn& on_body);

}  // namespace quorix::updater
