// Keeping secrets out of messages. Endpoint addresses may carry credentials
// in their user information ("http://user:KEY@host/v1"), and a service may
// quote a rejected key back in its error reply; every message that names an
// address, or passes on a service's words, goes through these first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorix::core {

// What a secret is shown as.
inline constexpr std::string_view kRedacted = "xxxxx";

// The address with the secret part of its user information replaced:
// "http://user:KEY@host/x" → "http://user:xxxxx@host/x", and a user part
// alone (often a token) → "http://xxxxx@host/x". Anything without user
// information comes back unchanged. Works on the text alone, so malformed
// addresses are redacted too.
std::string RedactURL(std::string_view url);

// The secrets RedactURL hides, as written and percent-decoded (a service
// may quote either): the password when there is one, else the user part.
std::vector<std::string> URLSecrets(std::string_view url);

// %XX escapes decoded; a "%" without two hexadecimal digits after it stays.
std::string PercentDecode(std::string_view s);

// `text` with every occurrence of each non-empty secret replaced.
std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace quorix::core
