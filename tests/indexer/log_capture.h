// Captures the process-wide log for the lifetime of the object.
#pragma once

#include <cstdio>
#include <string>

#include "core/log.h"

namespace quorix::indexer {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) { core::log::SetOutput(file_); }
  ~LogCapture() {
    core::log::SetOutput(nullptr);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  FILE* file_;
};

}  // namespace quorix::indexer
