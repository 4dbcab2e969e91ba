// A small indexed project for the tool tests: `quorix init` with the
// offline embedder, a handful of Go files, and both index files written
// with the real stores, embedder and extractor.
#pragma once

#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace quorix::mcp::testing {

class IndexedProject {
 public:
  // Fails the current test (ADD_FAILURE) when any step fails.
  IndexedProject();

  const std::string& root() const { return dir_.path(); }
  std::string Path(const std::string& rel) const { return dir_.Path(rel); }
  // Relative paths of the indexed files, one chunk each.
  const std::vector<std::string>& files() const { return files_; }

 private:
  void Build();

  testutil::TempDir dir_;
  std::vector<std::string> files_;
};

}  // namespace quorix::mcp::testing
