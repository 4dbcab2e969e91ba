// The status browser's model: three pages over a read-only view of the
// vector index. Update and View are pure apart from Update reading a file's
// chunks from the store when the file is opened.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/tui.h"
#include "config/config.h"
#include "core/error.h"
#include "store/store.h"

namespace quorix::cli {

enum viewState { kViewStats = 0, kViewFiles = 1, kViewChunks = 2 };

struct model {
  store::VectorStore* st = nullptr;  // not owned; outlives the model
  config::Config cfg;
  viewState state = kViewStats;
  store::IndexStats stats;
  std::vector<store::FileStats> files;  // sorted by path, byte order
  std::vector<store::Chunk> chunks;     // of the opened file
  int selectedFile = 0;
  int selectedChunk = 0;
  int width = 0;
  int height = 0;
  core::Error err;  // first browsing error; never cleared
};

// No initial command.
tui::Cmd Init(const model& m);
std::pair<model, tui::Cmd> Update(model m, const tui::Msg& msg);
std::string View(const model& m);
std::string viewStats(const model& m);
std::string viewFiles(const model& m);
std::string viewChunks(const model& m);

// "N/A" for 0, "%d B" below 1024, else "%.1f %cB" with K, M, G, T, P or E.
std::string formatBytes(int64_t size);
// The path itself when at most `max` bytes long, else "..." and its tail.
std::string truncatePath(const std::string& path, size_t max);

}  // namespace quorix::cli
