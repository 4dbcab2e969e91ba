/*
 * Builds the configuration's YAML text by appending finished lines to one string, with nesting
 * kept as a depth counter. The typed writers turn a value into scalar text and hand it to Line,
 * which indents it; the two list writers append their items themselves, one level deeper. Each
 * Begin needs a matching End, or later keys land in the wrong mapping. String values go through
 * YamlScalar, which chooses between plain and quoted, while keys are written as given.
 */
#include "config/yaml_writer.h"

#include <cctype>
#include <cmath>

#include "core/json.h"
#include "core/strings.h"

namespace quorix::config {

namespace {

// Words are compared in lower case, so "No" and "NULL" are caught as well as "no" and "null".
bool LooksLikeNonString(const std::string& s) {
  static const char* kWords[] = {"true", "false", "yes", "no", "on", "off", "null", "~", "y", "n"};
  std::string lower = core::ToLowerASCII(s);
  for (const char* w : kWords) {
    if (lower == w) return true;
  }
  // Anything a YAML reader could take for a number or a timestamp.
  bool numeric = !s.empty();
  for (char c : s) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == '_' || c == 'e' ||
          c == 'E' || c == 'x' || c == 'o' || c == ':')) {
      numeric = false;
      break;
    }
  }
  // The last character must be a digit: "1e5", "12:30" and "2024-01-02" count as numbers, while
  // "x-o", built from the same characters, does not.
  if (numeric && std::isdigit(static_cast<unsigned char>(s.back()))) return true;
  if (lower == ".inf" || lower == "-.inf" || lower == ".nan") return true;
  return false;
}

// Shortest round-trip form; the non-finite values in YAML's own spelling,
// so that a saved file reads back the same.
std::string YamlFloat(float v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
  return core::FormatFloat32(v);
}

}  // namespace

// An empty string is always quoted, because a bare "key:" would read back as null.
std::string YamlScalar(const std::string& s) {
  bool plain = !s.empty() && !LooksLikeNonString(s);
  if (plain) {
    // These characters have a meaning at the start of a YAML value: an unquoted "*.log" would be
    // read as an alias.
    static const std::string kBadFirst = "-?:,[]{}#&*!|>'\"%@` ";
    if (kBadFirst.find(s[0]) != std::string::npos) plain = false;
    if (s.back() == ' ' || s.back() == ':') plain = false;
    // Inside a plain scalar ": " would start a mapping value and " #" a comment, so "a #b" would
    // lose its tail; "a:b" and "a#b" may stay plain.
    if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) plain = false;
    for (unsigned char c : s) {
      if (c < 0x20 || c == 0x7F) plain = false;
    }
    if (!core::IsValidUTF8(s)) plain = false;
  }
  if (plain) return s;
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = core::DecodeRune(s, i, &len);
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The length tells a bad byte from a real U+FFFD in the text, which is three bytes long and is
    // copied unchanged below.
    if (cp == 0xFFFD && len == 1) {
      // Not representable in YAML text: keep the byte's value visible.
      out += core::Sprintf("\\x%02x", b);
    } else if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += core::Sprintf("\\x%02x", static_cast<unsigned>(cp));
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  out += "\"";
  return out;
}

void YamlWriter::Line(const std::string& key, const std::string& value) {
  out_ += Pad() + key + ":";
  if (!value.empty()) out_ += " " + value;
  out_ += "\n";
}

void YamlWriter::Begin(const std::string& key) {
  Line(key, "");
  depth_++;
}

void YamlWriter::End() { depth_--; }

void YamlWriter::Str(const std::string& key, const std::string& value) { Line(key, YamlScalar(value)); }
void YamlWriter::Raw(const std::string& key, const std::string& value) { Line(key, value); }
void YamlWriter::Int(const std::string& key, int64_t value) { Line(key, std::to_string(value)); }
void YamlWriter::Float(const std::string& key, float value) { Line(key, YamlFloat(value)); }
void YamlWriter::Bool(const std::string& key, bool value) { Line(key, value ? "true" : "false"); }

void YamlWriter::StrList(const std::string& key, const std::vector<std::string>& values) {
  if (values.empty()) {
    Line(key, "[]");
    return;
  }
  Line(key, "");
  for (const auto& v : values) out_ += Pad(1) + "- " + YamlScalar(v) + "\n";
}

void YamlWriter::Rules(const std::string& key, const std::vector<BoostRule>& rules) {
  if (rules.empty()) {
    Line(key, "[]");
    return;
  }
  Line(key, "");
  for (const auto& r : rules) {
    out_ += Pad(1) + "- pattern: " + YamlScalar(r.pattern) + "\n";
    // The two extra spaces match the width of "- ", so that factor lines up with pattern and
    // belongs to the same list item.
    out_ += Pad(1) + "  factor: " + YamlFloat(r.factor) + "\n";
  }
}

}  // namespace quorix::config
