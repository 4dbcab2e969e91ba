// Which command builds an embedder or a store from the configuration. The
// callers differ in whether the embedder is pinged first and in how
// construction errors are worded.
#pragma once

namespace quorix::core {

enum class Caller {
  kWatch,   // pings local providers; store errors as the constructor gives them (gob: "failed to load index")
  kSearch,  // no ping; "failed to connect to <backend>" / "failed to initialize OpenAI embedder"
  kStatus,  // store only, worded as kSearch
  kMCP,     // no ping; gob: "failed to load index", others as is
};

}  // namespace quorix::core
