#include "embedder/openai.h"

#include <cstdlib>

#include "embedder/openai_compat.h"

namespace quorix::embedder {

OpenAIOption WithOpenAIModel(std::string model) {
  return [model = std::move(model)](OpenAISettings* s) { s->model = model; };
}
OpenAIOption WithOpenAIKey(std::string api_key) {
  return [api_key = std::move(api_key)](OpenAISettings* s) { s->api_key = api_key; };
}
OpenAIOption WithOpenAIEndpoint(std::string endpoint) {
  return [endpoint = std::move(endpoint)](OpenAISettings* s) { s->endpoint = endpoint; };
}
OpenAIOption WithOpenAIDimensions(int dimensions) {
  return [dimensions](OpenAISettings* s) { s->dimensions = dimensions; };
}
OpenAIOption WithOpenAITimeout(std::chrono::milliseconds timeout) {
  return [timeout](OpenAISettings* s) { s->timeout = timeout; };
}

core::Result<std::unique_ptr<OpenAIEmbedder>> NewOpenAIEmbedder(const std::vector<OpenAIOption>& options) {
  OpenAISettings s;
  for (const auto& opt : options) opt(&s);
  if (s.api_key.empty()) {
    const char* env = std::getenv("OPENAI_API_KEY");
    if (env != nullptr) s.api_key = env;
  }
  if (s.api_key.empty()) {
    return core::Error::New("OpenAI API key not set (use OPENAI_API_KEY environment variable)");
  }
  return std::make_unique<OpenAIEmbedder>(std::move(s));
}

OpenAIEmbedder::OpenAIEmbedder(OpenAISettings settings)
    : settings_(std::move(settings)), client_(settings_.timeout) {}

core::Result<std::vector<Vector>> OpenAIEmbedder::EmbedBatch(const core::Context& ctx,
                                                             const std::vector<std::string>& texts) {
  CompatCall call;
  call.product = "OpenAI";
  call.url = settings_.endpoint + "/embeddings";
  call.headers = {"Authorization: Bearer " + settings_.api_key};
  call.model = settings_.model;
  call.dimensions = settings_.dimensions;
  call.send_dimensions = true;
  return CompatEmbedBatch(client_, ctx, call, texts);
}

core::Result<Vector> OpenAIEmbedder::Embed(const core::Context& ctx, const std::string& text) {
  auto v = EmbedBatch(ctx, {text});
  if (!v.ok()) return v.error();
  return std::move(v->front());
}

}  // namespace quorix::embedder
