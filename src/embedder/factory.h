// Builds the configured embedder ("ollama", "openai", "lmstudio", "builtin").
#pragma once

#include <memory>

#include "config/config.h"
#include "core/caller.h"
#include "core/context.h"
#include "embedder/embedder.h"

namespace quorix::embedder {

// Unknown providers fail with "unknown embedding provider: <name>". The
// watch caller pings local providers before handing the embedder out; error
// wording follows the caller.
core::Result<std::unique_ptr<Embedder>> NewEmbedderFromConfig(const core::Context& ctx, const config::Config& cfg,
                                                              core::Caller caller);

}  // namespace quorix::embedder
