// libFuzzer target over what a file's contents are taken to be: any bytes,
// as a file of that size, judged for each host. What must hold for any
// input: no crash, no read outside the file, and a verdict that names a
// program or an installer of that host's, or none.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/program_kinds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  tovrel::platform::Contents contents;
  contents.size = size;
  contents.executable = size > 0 && (data[0] & 1) != 0;
  contents.read = [file](std::uint64_t offset, std::size_t length) {
    if (offset >= file.size()) return std::string();
    return std::string(file.substr(static_cast<std::size_t>(offset), length));
  };
  for (const char* system : {"Linux", "Windows", "Darwin", "FreeBSD"}) {
    const tovrel::HostRules rules(system);
    const auto kind = tovrel::program_in(rules, contents);
    if (kind && kind->empty()) {
      std::fprintf(stderr, "kinds_fuzzer: an empty verdict on %s\n", system);
      std::abort();
    }
  }
  return 0;
}
