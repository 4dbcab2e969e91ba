/*
 * Builds error values and gives system errors one wording. FromErrno joins the operation, the path
 * and the text from ErrnoText, and takes the kind from KindFromErrno; Wrap puts a prefix in front
 * and carries that kind along.
 */
#include "core/error.h"

#include "core/strings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quorix::core {

Error Error::New(std::string message, ErrorKind kind) {
  // A kind of kOk would make the new error pass for success, so it is replaced.
  if (kind == ErrorKind::kOk) kind = ErrorKind::kOther;
  return Error(std::move(message), kind);
}

Error Error::Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = VSprintf(fmt, ap);
  va_end(ap);
  return Error(std::move(out), ErrorKind::kOther);
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  // Two leading capitals are taken for an acronym and kept: "No such process" becomes "no such
  // process", but "RFS specific error" stays.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

ErrorKind KindFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotExist;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    case EEXIST:
      return ErrorKind::kExist;
    default:
      return ErrorKind::kOther;
  }
}

Error Error::FromErrno(int err, std::string_view op, std::string_view path) {
  std::string msg;
  msg.append(op);
  // Without a path there is no stray space: "getwd: ...".
  if (!path.empty()) {
    msg.push_back(' ');
    msg.append(path);
  }
  msg.append(": ");
  msg.append(ErrnoText(err));
  return Error(std::move(msg), KindFromErrno(err));
}

Error Wrap(std::string_view prefix, const Error& cause) {
  if (cause.ok()) return cause;
  std::string msg(prefix);
  msg.append(": ");
  msg.append(cause.message());
  return Error::New(std::move(msg), cause.kind());
}

}  // namespace quorix::core
