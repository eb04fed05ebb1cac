// Writes each of its arguments, in UTF-8 and ended by a NUL, to the file that
// TOVREL_ARGUMENTS_FILE names: what a started program really received.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/win32.hpp"

int wmain(int argc, wchar_t** argv) {
  const wchar_t* file = ::_wgetenv(L"TOVREL_ARGUMENTS_FILE");
  if (file == nullptr) return 2;
  FILE* out = ::_wfopen(file, L"wb");
  if (out == nullptr) return 2;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = tovrel::platform::narrow(argv[i]);
    std::fwrite(arg.data(), 1, arg.size() + 1, out);
  }
  std::fclose(out);
  return 0;
}
