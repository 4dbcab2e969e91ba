#include "store/factory.h"

#include "store/gob_store.h"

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
  if (backend == "postgres" || backend == "qdrant") {
    return core::Error::New("storage backend " + backend + " is not built into this version");
  }
  return core::Error::New("unknown storage backend: " + backend);
}

}  // namespace quorix::store
