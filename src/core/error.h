// Error values. Every fallible operation returns an Error (or a Result<T>);
// no exception crosses a package boundary. An Error is either ok or carries a
// message and a kind. Wrap() adds the lower-case prefix of the calling layer
// and keeps the kind, so a caller far up can still ask "did the file not
// exist?" after several layers of context were added.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorix::core {

enum class ErrorKind {
  kOk = 0,
  kOther,
  kNotExist,    // ENOENT and friends
  kPermission,  // EACCES / EPERM
  kExist,       // EEXIST
  kCanceled,    // the context was cancelled
  kDeadline,    // the context's deadline passed
};

class Error {
 public:
  Error() = default;  // ok

  static Error New(std::string message, ErrorKind kind = ErrorKind::kOther);
  // Formats with printf semantics.
  static Error Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // "<op> <path>: <lower-case strerror>", the form the OS layer reports,
  // with the kind derived from errno.
  static Error FromErrno(int err, std::string_view op, std::string_view path);

  bool ok() const { return kind_ == ErrorKind::kOk; }
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  bool IsNotExist() const { return kind_ == ErrorKind::kNotExist; }
  bool IsPermission() const { return kind_ == ErrorKind::kPermission; }

 private:
  Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

  std::string message_;
  ErrorKind kind_ = ErrorKind::kOk;
};

// "prefix: cause", keeping the cause's kind. Wrapping an ok error gives ok.
Error Wrap(std::string_view prefix, const Error& cause);

// Lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int err);
ErrorKind KindFromErrno(int err);

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}            // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}        // NOLINT: must not be ok

  bool ok() const { return v_.index() == 0; }
  const Error& error() const {
    static const Error kOk;
    return ok() ? kOk : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quorix::core
