#include "core/redact.h"

namespace quorix::core {

namespace {

// Where the user information of `url` lies: [begin, end) before the "@"
// that ends it. False when there is none.
bool FindUserInfo(std::string_view url, size_t* begin, size_t* end) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t authority_end = url.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  // The last "@" of the authority: a password may hold an unescaped one.
  size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < start) return false;
  *begin = start;
  *end = at;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The secret part of user information: after the first ":", or all of it.
std::string_view SecretPart(std::string_view userinfo, size_t* offset) {
  size_t colon = userinfo.find(':');
  *offset = colon == std::string_view::npos ? 0 : colon + 1;
  return userinfo.substr(*offset);
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    int hi = 0, lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = HexValue(s[i + 1])) >= 0 && (lo = HexValue(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  size_t begin, end;
  if (!FindUserInfo(url, &begin, &end)) return std::string(url);
  size_t offset;
  SecretPart(url.substr(begin, end - begin), &offset);
  std::string out(url.substr(0, begin + offset));
  out.append(kRedacted);
  out.append(url.substr(end));
  return out;
}

std::vector<std::string> URLSecrets(std::string_view url) {
  size_t begin, end;
  if (!FindUserInfo(url, &begin, &end)) return {};
  size_t offset;
  std::string_view secret = SecretPart(url.substr(begin, end - begin), &offset);
  if (secret.empty()) return {};
  std::vector<std::string> out{std::string(secret)};
  std::string decoded = PercentDecode(secret);
  if (decoded != secret) out.push_back(std::move(decoded));
  return out;
}

std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + kRedacted.size())) {
      text.replace(at, s.size(), kRedacted);
    }
  }
  return text;
}

}  // namespace quorix::core
