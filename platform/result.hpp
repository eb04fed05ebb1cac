#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

namespace tovrel::platform {

// Why something the system was asked for failed: its error number, and in
// words what failed where the number alone does not say it.
struct Error {
  int number = 0;
  std::string detail;

  // The same failure, said of `what` (a path, a part of the work): called
  // on last_error(), errno is read before `what` is made.
  Error with(std::string what) && {
    detail = std::move(what);
    return std::move(*this);
  }
};

// What a call that can fail gives back: its value, or why it failed. Every
// call of the platform's that can fail answers so.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: a value is a result
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: so is a failure

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // The error number; 0 when it did not fail.
  int error() const { return error_.number; }
  const std::string& detail() const { return error_.detail; }
  const Error& failure() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

// A result without a value: done, or why not.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: a failure is a result

  bool ok() const { return error_.number == 0; }
  explicit operator bool() const { return ok(); }
  int error() const { return error_.number; }
  const std::string& detail() const { return error_.detail; }
  const Error& failure() const { return error_; }

 private:
  Error error_;
};

using Status = Result<void>;

// The failure of a call with the error number `number` (0: none).
inline Status status_of(int number) {
  if (number == 0) return {};
  return Error{number, {}};
}

// The failure of the system call just made, as errno tells it: read at once,
// before anything else can change errno.
inline Error last_error(std::string detail = {}) { return Error{errno, std::move(detail)}; }

}  // namespace tovrel::platform
