#pragma once

// A waited-for file on Windows, as the waiter hands it to a task's step.

#include <windows.h>

#include <optional>

#include "platform/beneath_win32.hpp"

namespace tovrel::platform {

// Owns one handle.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~UniqueHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.handle_) {
    other.handle_ = INVALID_HANDLE_VALUE;
  }
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      if (valid()) ::CloseHandle(handle_);
      handle_ = other.handle_;
      other.handle_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

struct FoundFile {
  // The folders on the way to it, held while it is acted on.
  std::optional<Chain> way;
  // The entry, opened as itself (a link is not followed) for reading and
  // deleting, and shared with readers alone: nobody can write it until it
  // is closed.
  UniqueHandle file;
  // Set when the waiter stops: a copy in hand (CopyFileExW) ends.
  BOOL* cancel = nullptr;
};

}  // namespace tovrel::platform
