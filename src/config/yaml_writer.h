// A small block-style YAML writer for the configuration file: four-space
// indentation, keys in the order they are written, scalars plain when that
// reads back as the same text and double-quoted otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"

namespace quorix::config {

class YamlWriter {
 public:
  void Begin(const std::string& key);  // opens a nested mapping
  void End();
  void Str(const std::string& key, const std::string& value);
  void Raw(const std::string& key, const std::string& plain_value);  // written as is
  void Int(const std::string& key, int64_t value);
  void Float(const std::string& key, float value);
  void Bool(const std::string& key, bool value);
  void StrList(const std::string& key, const std::vector<std::string>& values);
  void Rules(const std::string& key, const std::vector<BoostRule>& rules);
  const std::string& Text() const { return out_; }

 private:
  void Line(const std::string& key, const std::string& value);
  std::string Pad(int extra = 0) const { return std::string((depth_ + extra) * 4, ' '); }

  std::string out_;
  int depth_ = 0;
};

// The scalar as YAML text: plain when unambiguous, else double-quoted.
std::string YamlScalar(const std::string& s);

}  // namespace quorix::config
