/*
 * Windows versions of two test helpers, both tied to the lifetime of an object. One makes a
 * scratch folder and removes it at the end; the other points the process's standard output at a
 * temporary file, then puts the old handle back.
 */
#include <windows.h>

#include <stdexcept>

#include "platform/win32.hpp"
#include "support.hpp"

namespace tovrel::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const fs::path base = fs::temp_directory_path();
  // create_directory returns false only when the folder is already there, and throws on other
  // errors, so the loop retries taken names alone. Adding the attempt changes the name even within
  // one clock tick.
  for (unsigned attempt = 0;; ++attempt) {
    const fs::path candidate = base / ("tovrel-test-" + std::to_string(::GetCurrentProcessId()) +
                                       "-" + std::to_string(::GetTickCount64() + attempt));
    if (fs::create_directory(candidate)) {
      path_ = utf8_of(candidate);
      return;
    }
  }
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(as_path(path_), ignored);
}

// The program writes to the standard output handle, not to a C descriptor.
CaptureStdout::CaptureStdout() {
  file_ = utf8_of(fs::temp_directory_path() /
                  ("tovrel-stdout-" + std::to_string(::GetCurrentProcessId()) + "-" +
                   std::to_string(::GetTickCount64())));
  // TRUE makes the handle inheritable, so a child process can be given it.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE file = ::CreateFileW(platform::widen(file_).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot make " + file_);
  saved_ = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE));
  capture_ = reinterpret_cast<std::intptr_t>(file);
  ::SetStdHandle(STD_OUTPUT_HANDLE, file);
}

CaptureStdout::~CaptureStdout() {
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved_));
  ::CloseHandle(reinterpret_cast<HANDLE>(capture_));
  ::DeleteFileW(platform::widen(file_).c_str());
}

}  // namespace tovrel::test
