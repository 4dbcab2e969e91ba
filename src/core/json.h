// The JSON writer behind every JSON output of the program (search and trace
// results, MCP tool results). Its layout is fixed: two-space indentation (or
// none, in compact mode), "key": value members, "[]" / "{}" for empty
// containers; "<", ">", "&", U+2028 and U+2029 escaped as \u sequences;
// invalid UTF-8 written as U+FFFD; 32-bit floats in the shortest form that
// reads back as the same float. Map keys must be handed over already sorted
// by the caller (byte order), see SortedKeys().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::core {

class JsonWriter {
 public:
  // Appends to *out. With indent false everything goes on one line.
  explicit JsonWriter(std::string* out, bool indent = true) : out_(out), indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Float32(float value);
  JsonWriter& Float64(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A value that is already JSON text (written as is, no re-indentation).
  JsonWriter& RawValue(std::string_view json);

 private:
  void BeforeValue();
  void Newline();

  struct Level {
    bool object;
    int count;
  };
  std::string* out_;
  bool indent_;
  bool after_key_ = false;
  std::vector<Level> stack_;
};

// A JSON string literal (with quotes) using the writer's escaping rules.
std::string JsonQuote(std::string_view text);
void AppendJsonQuoted(std::string* out, std::string_view text);
// Number text as written by the writer.
std::string FormatFloat32(float value);
std::string FormatFloat64(double value);

}  // namespace quorix::core
