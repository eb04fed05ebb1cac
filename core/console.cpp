#include "core/console.hpp"

#include "platform/console.hpp"

namespace tovrel {

void StandardOutput::put(std::string_view text) {
  // A console that is gone (a closed pipe) costs the line, nothing more.
  (void)platform::write_line(platform::StandardStream::out, text);
}

}  // namespace tovrel
