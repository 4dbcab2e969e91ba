#include "store/factory.h"

#include "store/gob_store.h"
#include "store/qdrant_store.h"

namespace quorix::store {

core::Result<std::unique_ptr<VectorStore>> NewStoreFromConfig(const core::Context& ctx, const config::Config& cfg,
                                                              const std::string& project_root, core::Caller caller) {
  const std::string& backend = cfg.store.backend;
  if (backend == "gob") {
    auto store = NewGOBStore(config::GetIndexPath(project_root));
    core::Error err = store->Load(ctx);
    if (!err.ok()) return core::Wrap("failed to load index", err);
    return std::unique_ptr<VectorStore>(std::move(store));
  }
  if (backend == "qdrant") {
    const config::QdrantConfig& q = cfg.store.qdrant;
    const std::string collection = q.collection.empty() ? SanitizeCollectionName(project_root) : q.collection;
    auto store = NewQdrantStore(ctx, q.endpoint, q.port, q.use_tls, collection, cfg.embedder.dimensions, q.api_key);
    if (!store.ok()) {
      if (caller == core::Caller::kSearch || caller == core::Caller::kStatus) {
        return core::Wrap("failed to connect to qdrant", store.error());
      }
      return store.error();
    }
    return std::unique_ptr<VectorStore>(std::move(store).value());
  }
  if (backend == "postgres") {
    return core::Error::New("storage backend " + backend + " is not built into this version");
  }
  return core::Error::New("unknown storage backend: " + backend);
}

}  // namespace quorix::store
