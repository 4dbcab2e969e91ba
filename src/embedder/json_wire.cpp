#include "embedder/json_wire.h"

#include <cfloat>
#include <cmath>

#include "core/strings.h"
#include "embedder/http_client.h"

namespace quorix::embedder {

core::Result<std::string> EncodeJSON(const nlohmann::ordered_json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return core::Error::New(CleanJsonError(e.what()));
  }
}

core::Result<nlohmann::json> ParseJSON(const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return core::Error::New(CleanJsonError(e.what()));
  }
}

const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

core::Result<Vector> ReadFloats(const nlohmann::json* value, std::string_view what) {
  Vector out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array()) {
    return core::Error::New(core::Sprintf("%.*s is a %s, not an array of numbers", static_cast<int>(what.size()),
                                          what.data(), value->type_name()));
  }
  out.reserve(value->size());
  size_t i = 0;
  for (const auto& x : *value) {
    if (!x.is_number()) {
      return core::Error::New(core::Sprintf("%.*s[%zu] is a %s, not a number", static_cast<int>(what.size()),
                                            what.data(), i, x.type_name()));
    }
    double d = x.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) {
      return core::Error::New(core::Sprintf("%.*s[%zu] = %g is out of range for a 32-bit float",
                                            static_cast<int>(what.size()), what.data(), i, d));
    }
    out.push_back(static_cast<float>(d));
    ++i;
  }
  return out;
}

}  // namespace quorix::embedder
