// The built-in embedder (provider "builtin"): an offline, deterministic
// bag-of-features vector, so quorix works without any embedding service.
//
// Text is cut into code-aware tokens:
//   * a word is a run of ASCII letters, digits, '_' and bytes >= 0x80; a '-'
//     between two letters or digits joins kebab-case words into one;
//   * each word is split into parts at '_' and '-', at lower-to-upper case
//     changes (parseConfig -> parse, config), before the last capital of a
//     capital run followed by a lower-case letter (HTTPServer -> http,
//     server) and between letters and digits (utf8 -> utf, 8);
//   * parts are lower-cased (ASCII only); a word of several parts is also
//     kept whole, lower-cased with its separators removed (parse_config and
//     parseConfig both give "parseconfig");
//   * tokens of one byte and a small set of keywords and English function
//     words that say nothing about purpose (the, of, return, void, ...) are
//     dropped.
//
// Features and their weights:
//   * every token (kUnigramWeight); parts are first stemmed crudely
//     (-ing, -ed, -er, -ies, -s and then a final -e or -y are cut from long
//     enough words, so "archives" and "archived" count as "archiv"),
//   * every pair of consecutive stemmed parts, across word boundaries and skipping
//     dropped tokens, so "parse config" matches parseConfig (kBigramWeight),
//   * every character trigram of each part padded as "^part$", so parser,
//     parsing and parse share most of theirs (kTrigramWeight).
// Each feature's weight is scaled by 1 + ln(tf), tf its count in the text.
//
// A feature is hashed with FNV-1a 64 (offset basis 14695981039346656037,
// prime 1099511628211) over a kind byte ('u', 'b', 't') followed by its
// bytes (a bigram's two parts separated by a zero byte), then mixed with
// the splitmix64 finaliser. The mixed value modulo the dimensions picks the
// bucket; its top bit picks the sign. The vector is L2-normalised, so the
// cosine similarity of two texts measures their shared, weighted features.
//
// All arithmetic is integer or IEEE double with a fixed order and a
// portable logarithm, so the same text gives the same vector on every
// machine and build. Thread-safe; stateless apart from the dimensions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "embedder/embedder.h"

namespace quorix::embedder {

inline constexpr double kUnigramWeight = 1.0;
// Chosen with bench/builtin_embedder_bench: per feature a trigram counts half
// a token, but a word has many, so word forms weigh a lot in total; bigrams
// help identifier phrases yet dilute plain questions, so they stay light.
inline constexpr double kBigramWeight = 0.3;
inline constexpr double kTrigramWeight = 0.5;
// The largest vector length accepted by the factory.
inline constexpr int kBuiltinMaxDimensions = 65536;

class BuiltinEmbedder final : public Embedder {
 public:
  // REQUIRES: dimensions > 0.
  explicit BuiltinEmbedder(int dimensions);

  // A vector of Dimensions() floats; the zero vector when the text has no
  // features (empty, or only dropped tokens). Fails only when the context
  // is already done.
  core::Result<Vector> Embed(const core::Context& ctx, const std::string& text) override;
  core::Result<std::vector<Vector>> EmbedBatch(const core::Context& ctx,
                                               const std::vector<std::string>& texts) override;
  int Dimensions() const override { return dimensions_; }
  core::Error Close() override { return core::Error(); }

  // Embed without a context, into `out` (resized to Dimensions()).
  void EmbedInto(std::string_view text, Vector* out) const;

 private:
  const int dimensions_;
};

// The token stream described above, in text order (a whole identifier
// follows its parts). For tests and tuning.
std::vector<std::string> BuiltinTokens(std::string_view text);

// FNV-1a 64 of the bytes.
uint64_t Fnv1a64(std::string_view bytes);

}  // namespace quorix::embedder
