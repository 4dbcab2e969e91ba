// JSON encoding and decoding of the embedding services' wire records.
// Library exceptions stop here: every function reports failure as an Error.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/error.h"
#include "embedder/embedder.h"

namespace quorix::embedder {

// Compact JSON with members in insertion order. Text that is not valid
// UTF-8 has its bad bytes replaced by U+FFFD rather than failing, so one
// stray byte in a source file cannot make a whole file unembeddable.
core::Result<std::string> EncodeJSON(const nlohmann::ordered_json& value);

// Parses a whole reply body as one JSON value.
core::Result<nlohmann::json> ParseJSON(const std::string& body);

// Reads an array of numbers as 32-bit floats. A missing member or null
// gives an empty vector; anything else that is not an array of finite
// numbers within float range is an error naming `what`.
core::Result<Vector> ReadFloats(const nlohmann::json* value, std::string_view what);

// The member `key` of `object`, or nullptr when absent.
const nlohmann::json* Member(const nlohmann::json& object, const char* key);

}  // namespace quorix::embedder
