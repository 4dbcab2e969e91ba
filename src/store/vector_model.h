// Which embedding model made the vectors a project's store holds.
//
// Vectors of one model mean nothing to the queries of another: after a
// change of provider, model or dimension count a search would rank noise
// and the indexer's shortcuts would keep the old vectors for every
// unchanged file. The index files do not say which model made them, so the
// record lives beside them, in .quorix/index.model: one line naming the
// provider, the model and the dimension count. The watch session writes it
// once the store holds only vectors of that model (after a complete scan,
// with the vectors persisted) and builds the index anew when it differs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "core/error.h"

namespace quorix::store {

inline constexpr char kVectorModelFileName[] = "index.model";

struct VectorModel {
  std::string provider;
  std::string model;
  int64_t dimensions = 0;

  bool operator==(const VectorModel&) const = default;
  // "builtin hash-v2, 768 dimensions"
  std::string Describe() const;
};

// The model a configuration embeds with.
VectorModel VectorModelOf(const config::EmbedderConfig& embedder);

// .quorix/index.model of the project.
std::string VectorModelPath(const std::string& project_root);

// The recorded model; none (nullopt) when the record is missing, not a
// regular file, unreadable or damaged: nothing is known then.
std::optional<VectorModel> ReadVectorModel(const std::string& path);

// Writes the record atomically (0666 before the umask, like the index files).
core::Error WriteVectorModel(const std::string& path, const VectorModel& model);

// The warning a reader of the index gives when the configuration names
// another model than the one recorded; none when they agree or nothing is
// recorded.
std::optional<std::string> VectorModelWarning(const std::string& project_root, const config::EmbedderConfig& embedder);

}  // namespace quorix::store
